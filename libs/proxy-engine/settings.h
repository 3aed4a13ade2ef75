// The engine's own settings, read from "config.dat" in the folder of this library file: the engine
// knows nothing else of the program that loads it.
#pragma once

#include <string>

namespace tarvel::engine {

struct EngineSettings {
    bool httpUpstream = false;        // [Engine] upstream=http: HTTP CONNECT instead of SOCKS5
    int handshakeTimeoutMs = 10000;   // [Engine] handshake_timeout_ms: local handshake
    int connectTimeoutMs = 15000;     // [Engine] connect_timeout_ms: upstream connect and handshake
    int idleTimeoutMs = 60000;        // [Engine] idle_timeout_ms: no byte either way (keep-alive, tunnel, body)
    int halfcloseTimeoutMs = 30000;   // [Engine] halfclose_timeout_ms: the other direction after one side's end
    int maxConnsPerPeer = 512;        // [Engine] max_conns_per_peer: sessions per client address and port
    int poolMaxFails = 2;             // [Engine] pool_max_fails: a pool's proxy that failed this many
    int poolFailTimeoutMs = 30000;    //   handshakes in a row is left out for pool_fail_timeout_ms
    int poolThreads = 0;              // [Engine] pool_threads: engine threads a pool's tunnels run on (0: all)
};

// Reads the settings from the [Engine] section of an INI text (the rules of common/ini_section.h).
EngineSettings ParseEngineSettings(const std::string& iniText);

// ParseEngineSettings over the head of the config.dat beside this library; defaults when it is
// missing. The engine calls it once, when its first relay starts.
EngineSettings LoadEngineSettings();

}  // namespace tarvel::engine
