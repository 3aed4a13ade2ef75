// The window's system proxy switch, shared by the port forward page's row menu and the tray menu:
// the switch runs on one of the model's threads (the settings tools take a moment), and a toast
// names what was set or put back.
#pragma once

#include <functional>
#include <string>

#include <QString>

#include "forwarding/system_proxy.h"

namespace tarvel::toolkit {
class CHostWnd;
}

namespace tarvel::ui {

// Switches port on ("" = off) without blocking the window; then a toast on owner says what
// became of it and then() runs on the window's thread. Nothing happens once owner is gone.
void SwitchSystemProxy(toolkit::CHostWnd* owner, const std::string& port, std::function<void()> then = {});

// The toast for a switch of port (on) or off ("") in the current language.
QString SystemProxyToast(const std::string& port, const forwarding::SystemProxyChange& change);

// The tray item's text: the port in use, or off.
QString SystemProxyItemText(const std::string& portInUse);

}  // namespace tarvel::ui
