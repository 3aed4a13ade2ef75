// The library's whole exported surface: StartIp, StopIp, GetIpState, and SwallowedExceptionCount
// for tests and diagnostics.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/swallowed.h"
#include "engine.h"

namespace {

// A (pointer, length) pair from the caller; false when the pair is unusable.
bool View(const char* p, int len, std::string_view& out) {
    if (len < 0 || (len > 0 && !p)) return false;
    out = len ? std::string_view(p, size_t(len)) : std::string_view();
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int StartIp(const char* username, int usernameLen,
                                                               const char* password, int passwordLen,
                                                               const char* ip, int ipLen, const char* port,
                                                               int portLen, const char* listenAddr,
                                                               int listenAddrLen, const char* listenPort,
                                                               int listenPortLen) {
    tarvel::engine::StartRequest q;
    if (!View(username, usernameLen, q.user) || !View(password, passwordLen, q.password) ||
        !View(ip, ipLen, q.ip) || !View(port, portLen, q.port) || !View(listenAddr, listenAddrLen, q.listenAddr) ||
        !View(listenPort, listenPortLen, q.listenPort))
        return tarvel::engine::kBadArgument;
    return tarvel::engine::StartRelay(q);
}

extern "C" __attribute__((visibility("default"))) int StopIp(const char* listenAddr, int listenAddrLen,
                                                              const char* listenPort, int listenPortLen) {
    std::string_view addr, port;
    if (!View(listenAddr, listenAddrLen, addr) || !View(listenPort, listenPortLen, port)) return 1;
    return tarvel::engine::StopRelay(addr, port);
}

// The live state of the listener at listenAddr:listenPort, or of every listener when both are
// empty: one line per listener, fields separated by TAB:
//   listenAddr, listenPort, open connections, connections since start, bytes from the client,
//   bytes that reached the client, last upstream handshake in ms (-1 none), time of the last upstream
//   failure in ms since 1970 (0 none), its text.
// Copies at most outSize - 1 bytes and a final NUL into out; returns the whole text's length (call
// again with a larger buffer when it is not less than outSize), or -1 for a bad argument.
extern "C" __attribute__((visibility("default"))) int GetIpState(const char* listenAddr, int listenAddrLen,
                                                                  const char* listenPort, int listenPortLen,
                                                                  char* out, int outSize) {
    std::string_view addr, port;
    if (!View(listenAddr, listenAddrLen, addr) || !View(listenPort, listenPortLen, port) || outSize < 0 ||
        (outSize > 0 && !out))
        return -1;
    std::string text;
    if (!tarvel::engine::RelayState(addr, port, text) || text.size() > size_t(INT32_MAX)) return -1;
    if (outSize > 0) {
        size_t n = std::min(text.size(), size_t(outSize - 1));
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return int(text.size());
}

// Exceptions the engine's threads caught and recorded so far (the client does not need it).
extern "C" __attribute__((visibility("default"))) long long SwallowedExceptionCount() {
    return static_cast<long long>(tarvel::common::SwallowedExceptions());
}
