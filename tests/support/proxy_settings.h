// Reading back what the system proxy switch wrote: a GNOME key through the real gsettings (the
// store the environment names: GSETTINGS_BACKEND, XDG_CONFIG_HOME) and a whole file byte for byte.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "platform/command.h"

namespace tarvel::testing {

// The value of a key as gsettings prints it ("'manual'", "3128"), without the final newline.
inline std::string GsettingsGet(const char* schema, const char* key) {
    std::string value = platform::RunProgram("gsettings", {"get", schema, key}).out;
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

// The file's bytes; "<absent>" when it cannot be opened.
inline std::string FileOrAbsent(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<absent>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Everything of the proxy settings a user sees, in one text: the GNOME proxy keys, and kioslaverc
// and tarvel/proxy.env under configHome byte for byte.
inline std::string ProxySettingsText(const std::string& configHome) {
    std::string all;
    for (const char* schema : {"org.gnome.system.proxy.socks", "org.gnome.system.proxy.http",
                               "org.gnome.system.proxy.https"}) {
        all += std::string(schema) + " " + GsettingsGet(schema, "host") + " " + GsettingsGet(schema, "port") + "\n";
    }
    all += GsettingsGet("org.gnome.system.proxy", "mode") + " " + GsettingsGet("org.gnome.system.proxy", "ignore-hosts");
    return all + "\n" + FileOrAbsent(configHome + "/kioslaverc") + "|" + FileOrAbsent(configHome + "/tarvel/proxy.env");
}

}  // namespace tarvel::testing
