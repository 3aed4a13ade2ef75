// The library's whole exported surface: StartIp, StopIp, GetIpState, the pool ports' StartPool,
// SetPoolMember and GetPoolState, and SwallowedExceptionCount for tests and diagnostics.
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

// A state text of the listener at (listenAddr, listenPort), read by read(addr, port, text), copied
// into out as GetIpState documents; returns its whole length, -1 for a bad argument.
template <class Read>
int StateText(const char* listenAddr, int listenAddrLen, const char* listenPort, int listenPortLen, char* out,
              int outSize, Read read) {
    std::string_view addr, port;
    if (!View(listenAddr, listenAddrLen, addr) || !View(listenPort, listenPortLen, port) || outSize < 0 ||
        (outSize > 0 && !out))
        return -1;
    std::string text;
    if (!read(addr, port, text) || text.size() > size_t(INT32_MAX)) return -1;
    if (outSize > 0) {
        size_t n = std::min(text.size(), size_t(outSize - 1));
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return int(text.size());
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
    return StateText(listenAddr, listenAddrLen, listenPort, listenPortLen, out, outSize, tarvel::engine::RelayState);
}

// Starts a pool port at listenAddr:listenPort over members ("host TAB port TAB username TAB password"
// lines, at least one) with strategy "rr", "ha", "lha" or "dh"; a pool listening there already gets
// the new members and strategy in place (its listener and open tunnels stay). StartIp's results;
// 2 also when a relay (not a pool) listens there. StopIp stops a pool as it stops a relay.
extern "C" __attribute__((visibility("default"))) int StartPool(const char* listenAddr, int listenAddrLen,
                                                                 const char* listenPort, int listenPortLen,
                                                                 const char* members, int membersLen,
                                                                 const char* strategy, int strategyLen) {
    tarvel::engine::PoolRequest q;
    if (!View(listenAddr, listenAddrLen, q.listenAddr) || !View(listenPort, listenPortLen, q.listenPort) ||
        !View(members, membersLen, q.members) || !View(strategy, strategyLen, q.strategy))
        return tarvel::engine::kBadArgument;
    return tarvel::engine::StartProxyPool(q);
}

// The health checker's word on member index (0-based, in the pool's order): up 1/0 and its
// latency in ms (-1 unknown). 0 done, 1 no pool there or no such member.
extern "C" __attribute__((visibility("default"))) int SetPoolMember(const char* listenAddr, int listenAddrLen,
                                                                     const char* listenPort, int listenPortLen,
                                                                     int index, int up, int latencyMs) {
    std::string_view addr, port;
    if (!View(listenAddr, listenAddrLen, addr) || !View(listenPort, listenPortLen, port)) return 1;
    return tarvel::engine::SetPoolMember(addr, port, index, up != 0, latencyMs);
}

// The pool's live state, in GetIpState's buffer convention (empty text when no pool listens there):
//   "pool TAB strategy TAB open TAB connections TAB refused (every member down) LF", then per member
//   index, host, port, up (1/0), open, connections, bytesUp, bytesDown, failures in a row, latencyMs
//   (-1 unknown), TAB-separated, LF-ended.
extern "C" __attribute__((visibility("default"))) int GetPoolState(const char* listenAddr, int listenAddrLen,
                                                                    const char* listenPort, int listenPortLen,
                                                                    char* out, int outSize) {
    return StateText(listenAddr, listenAddrLen, listenPort, listenPortLen, out, outSize, tarvel::engine::PoolState);
}

// Exceptions the engine's threads caught and recorded so far (the client does not need it).
extern "C" __attribute__((visibility("default"))) long long SwallowedExceptionCount() {
    return static_cast<long long>(tarvel::common::SwallowedExceptions());
}
