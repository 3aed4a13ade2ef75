// The engine's own settings, read from "config.dat" in the folder of this library file: the engine
// knows nothing else of the program that loads it.
#pragma once

#include <cstddef>
#include <string>

namespace tarvel::engine {

struct EngineSettings {
    bool http_upstream = false;         // [Engine] upstream=http: HTTP CONNECT instead of SOCKS5
    int handshake_timeout_ms = 10000;   // [Engine] handshake_timeout_ms: local handshake
    int connect_timeout_ms = 15000;     // [Engine] connect_timeout_ms: upstream connect and handshake
    int idle_timeout_ms = 60000;        // [Engine] idle_timeout_ms: keep-alive connection between requests
};

// config.dat holds a few short sections; what lies beyond this is not read.
constexpr size_t kMaxSettingsRead = 64 * 1024;

// Reads the settings from an INI text (sections in brackets, key=value lines, ';' or '#' comments).
EngineSettings ParseEngineSettings(const std::string& ini_text);

// Folder of this library file (found with dladdr), with a final "/".
std::string LibraryFolder();

// The first kMaxSettingsRead bytes of a file ("" when it cannot be read).
std::string ReadSettingsText(const std::string& path);

// ParseEngineSettings over LibraryFolder() + "config.dat"; defaults when it is missing. The engine
// calls it once, when its first relay starts.
EngineSettings LoadEngineSettings();

}  // namespace tarvel::engine
