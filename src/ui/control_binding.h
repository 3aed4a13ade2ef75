// A view's controls looked up once, after its layout is built, and kept. A name its layout lacks
// is logged once, at error level, with the layout's name: a renamed control shows up in the log
// the first time the window opens rather than as a button that silently does nothing.
#pragma once

#include <QString>

#include "toolkit/control.h"
#include "toolkit/host_window.h"

namespace tarvel::ui {

// The error line for a name host's layout lacks (or holds as a control of another kind); each
// name of each place is logged once, however often it is looked up (list rows are filled often).
void LogMissingControl(const toolkit::CHostWnd& host, const char* name);
void LogMissingControl(const QString& where, const char* name);

// The control called name in host (of type T); nullptr, logged, when the layout has none of that
// name and type.
template <class T = toolkit::CControl>
T* BindControl(const toolkit::CHostWnd& host, const char* name) {
    auto* control = dynamic_cast<T*>(host.FindChildByName(QString::fromLatin1(name)));
    if (!control) LogMissingControl(host, name);
    return control;
}

// The same for a control of a list's row item (its template) or of a menu: where names it in the
// log ("row of page_setting", "menu smenu:menu_bind_port").
template <class T = toolkit::CControl, class Holder>
T* BindControlIn(const Holder& holder, const QString& where, const char* name) {
    auto* control = dynamic_cast<T*>(holder.FindChildByName(QString::fromLatin1(name)));
    if (!control) LogMissingControl(where, name);
    return control;
}

}  // namespace tarvel::ui
