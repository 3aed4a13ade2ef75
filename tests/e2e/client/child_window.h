// The windows a window made for itself (the main window's pages and its login window, the menus
// it opened), found as the user's desktop has them: among the window's Qt children, by their type.
#pragma once

#include <QApplication>
#include <QWidget>
#include <vector>

#include "toolkit/control.h"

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

// The menu open over owner's window: the shown pop-up window among that window's children (a menu
// opened for a window becomes its child) that no other pop-up holds, i.e. the menu's first level.
// nullptr when no menu is open there.
inline toolkit::CControl* OpenMenu(const QWidget* owner) {
    if (!owner) return nullptr;
    for (auto* popup : owner->window()->findChildren<toolkit::CControl*>()) {
        const QWidget* parent = popup->parentWidget();
        if (popup->windowType() == Qt::Popup && popup->isVisible() && parent && parent->windowType() != Qt::Popup) {
            return popup;
        }
    }
    return nullptr;
}

// The item of a menu level (or of a level it opened) that carries id; nullptr when none does.
inline toolkit::CControl* MenuItem(const QWidget* level, int id) {
    if (!level) return nullptr;
    for (auto* item : level->findChildren<toolkit::CControl*>()) {
        if (item->Kind() == toolkit::EControlKind::MenuItem && item->Id() == id) return item;
    }
    return nullptr;
}

// A control by name in an open menu: in its first level or in a level open beside one of its items
// (each level is a window of its own). nullptr when none holds it.
template <class Control = toolkit::CControl>
Control* InOpenMenu(const QWidget* menu, const QString& name) {
    auto* first = dynamic_cast<const toolkit::CControl*>(menu);
    if (!first) return nullptr;
    std::vector<const toolkit::CControl*> levels{first};
    for (auto* level : menu->findChildren<toolkit::CControl*>()) {
        if (level->windowType() == Qt::Popup && level->isVisible()) levels.push_back(level);
    }
    for (const toolkit::CControl* level : levels) {
        if (auto* found = dynamic_cast<Control*>(level->FindChildByName(name))) return found;
    }
    return nullptr;
}

// A control by name in a menu level that is not open: until it opens beside its item, a level is
// a pop-up window of its own among the application's top-level widgets. nullptr when none holds it.
template <class Control = toolkit::CControl>
Control* InClosedMenuLevel(const QString& name) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* level = dynamic_cast<toolkit::CControl*>(window);
        if (!level || level->windowType() != Qt::Popup) continue;
        if (auto* found = dynamic_cast<Control*>(level->FindChildByName(name))) return found;
    }
    return nullptr;
}

}  // namespace tarvel::testing
