#include "settings.h"

#include <dlfcn.h>

#include <fstream>
#include <string_view>

#include "protocol.h"

namespace tarvel::engine {

namespace {

std::string Lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

int TimeoutValue(std::string_view v, int fallback) {
    if (v.empty() || v.size() > 7) return fallback;
    int n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return fallback;
        n = n * 10 + (c - '0');
    }
    return n > 0 ? n : fallback;
}

}  // namespace

EngineSettings ParseEngineSettings(const std::string& text) {
    EngineSettings s;
    std::string_view all(text);
    if (all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);
    bool in_engine = false;
    while (!all.empty()) {
        size_t eol = all.find('\n');
        std::string_view line = Trim(all.substr(0, eol));
        all = eol == std::string_view::npos ? std::string_view() : all.substr(eol + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            size_t close = line.find(']');
            in_engine = close != std::string_view::npos && Lower(Trim(line.substr(1, close - 1))) == "engine";
            continue;
        }
        size_t eq = line.find('=');
        if (!in_engine || eq == std::string_view::npos) continue;
        std::string key = Lower(Trim(line.substr(0, eq)));
        std::string_view value = Trim(line.substr(eq + 1));
        if (key == "upstream") s.http_upstream = Lower(value) == "http";
        else if (key == "handshake_timeout_ms") s.handshake_timeout_ms = TimeoutValue(value, s.handshake_timeout_ms);
        else if (key == "connect_timeout_ms") s.connect_timeout_ms = TimeoutValue(value, s.connect_timeout_ms);
        else if (key == "idle_timeout_ms") s.idle_timeout_ms = TimeoutValue(value, s.idle_timeout_ms);
    }
    return s;
}

std::string LibraryFolder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) == 0 || !info.dli_fname) return "./";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

std::string ReadSettingsText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text(kMaxSettingsRead, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(in ? text.size() : size_t(in.gcount()));
    return text;
}

EngineSettings LoadEngineSettings() { return ParseEngineSettings(ReadSettingsText(LibraryFolder() + "config.dat")); }

}  // namespace tarvel::engine
