// The windows a window made for itself (the main window's pages and its login window), found as
// the user's desktop has them: among the window's Qt children, by their type.
#pragma once

#include <QWidget>

namespace tarvel::testing {

// The first child of owner (at any depth) that is a Window; nullptr when it has none.
template <class Window>
Window* ChildWindow(const QWidget* owner) {
    if (!owner) return nullptr;
    for (QWidget* child : owner->findChildren<QWidget*>()) {
        if (auto* found = dynamic_cast<Window*>(child)) return found;
    }
    return nullptr;
}

}  // namespace tarvel::testing
