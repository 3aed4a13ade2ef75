// The library's whole exported surface: StartIp and StopIp.
#include <string_view>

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
        !View(ip, ipLen, q.ip) || !View(port, portLen, q.port) || !View(listenAddr, listenAddrLen, q.listen_addr) ||
        !View(listenPort, listenPortLen, q.listen_port))
        return tarvel::engine::kBadArgument;
    return tarvel::engine::StartRelay(q);
}

extern "C" __attribute__((visibility("default"))) int StopIp(const char* listenAddr, int listenAddrLen,
                                                              const char* listenPort, int listenPortLen) {
    std::string_view addr, port;
    if (!View(listenAddr, listenAddrLen, addr) || !View(listenPort, listenPortLen, port)) return 1;
    return tarvel::engine::StopRelay(addr, port);
}
