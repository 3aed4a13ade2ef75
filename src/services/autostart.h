// "Start with the desktop": the client's entry in the desktop's autostart folder
// (${XDG_CONFIG_HOME:-~/.config}/autostart/tarvel.desktop), which desktops that follow the XDG
// autostart rules run at login.
#pragma once

#include <string>

#include "vocabulary/result.h"

namespace tarvel::services {

// Full path of the client's autostart entry (the file may not exist).
std::string AutostartEntryPath();

// True when the entry exists and the desktop will run it: a desktop's own "off" switch
// (Hidden=true, X-GNOME-Autostart-enabled=false) counts as off.
bool IsAutostartEnabled();

// Writes the entry that starts `program` at login, replacing the file as a whole. Failed, with the
// reason, when the folder or the file cannot be written.
vocabulary::Result EnableAutostart(const std::string& program);
// Removes the entry; Ok when no entry is left.
vocabulary::Result DisableAutostart();

// What the entry starts: the launcher that started this client when there is one ($TARVEL_LAUNCHER,
// set by the package's /usr/bin/tarvel so that a newer package is picked up at login), else this
// executable.
std::string AutostartProgram();

// One argument of an Exec line of a desktop entry, quoted as the desktop entry rules require
// (and with the string escapes of a desktop entry value applied on top).
std::string DesktopExecArgument(const std::string& argument);

}  // namespace tarvel::services
