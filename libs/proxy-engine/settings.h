// The engine's own settings, read from "config.dat" in the folder of this library file: the engine
// knows nothing else of the program that loads it.
#pragma once

#include <string>

namespace tarvel::engine {

struct EngineSettings {
    bool http_upstream = false;         // [Engine] upstream=http: HTTP CONNECT instead of SOCKS5
    int handshake_timeout_ms = 10000;   // [Engine] handshake_timeout_ms: local handshake
    int connect_timeout_ms = 15000;     // [Engine] connect_timeout_ms: upstream connect and handshake
};

// Reads the settings from an INI text (sections in brackets, key=value lines, ';' or '#' comments).
EngineSettings ParseEngineSettings(const std::string& ini_text);

// Folder of this library file (found with dladdr), with a final "/".
std::string LibraryFolder();

// ParseEngineSettings over LibraryFolder() + "config.dat"; defaults when it is missing.
EngineSettings LoadEngineSettings();

}  // namespace tarvel::engine
