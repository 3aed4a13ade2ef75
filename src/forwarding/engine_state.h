// The relay engine's live state of its listeners, read through the library's "GetIpState".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "platform/dynlib.h"

namespace tarvel::forwarding {

struct ListenerState {
    std::string listenAddr;
    uint16_t listenPort = 0;
    uint64_t open = 0;          // connections open now
    uint64_t connections = 0;   // since the listener opened
    uint64_t refused = 0;       // closed at accept: their peer held its limit of sessions
    uint64_t bytesUp = 0;       // from local programs towards the proxy
    uint64_t bytesDown = 0;     // from the proxy that reached local programs (left the relay's send queue)
    int64_t handshakeMs = -1;   // the last upstream connect + authentication; -1 none yet
    int64_t errorAtMs = 0;      // ms since 1970 of the last upstream failure; 0 none
    std::string lastError;
    uint64_t failures = 0;      // upstream failures since the listener opened
    bool proxyDown = false;     // the proxy itself failed last, no successful handshake since
};

// The engine's state text (one TAB-separated line per listener) by listen port; malformed lines
// are skipped. An engine from before the failure count and proxy flag gives 9 fields per line;
// those two stay 0 and false then.
std::map<uint16_t, ListenerState> ParseEngineState(const std::string& text);

class CEngineStateReader {
public:
    // Loads the engine library at libraryPath (the client's own copy: the same engine).
    explicit CEngineStateReader(const std::string& libraryPath);
    bool Loaded() const { return getState_ != nullptr; }
    // Every listener of the engine; empty when the library or its export is missing.
    std::map<uint16_t, ListenerState> ReadAll() const;

private:
    using GetStateFn = int (*)(const char*, int, const char*, int, char*, int);
    platform::DynamicLibrary library_;
    GetStateFn getState_ = nullptr;
    mutable std::atomic<size_t> sizeHint_{4096};  // the buffer the next read starts with
};

}  // namespace tarvel::forwarding
