// Real parts for the pool port tests: the engine's pool calls, upstream proxies whose outgoing
// connections leave from addresses of their own (so the origin sees which proxy carried a
// connection), and an origin that answers each connection with the address it came from.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay_fixture.h"

namespace tarvel::enginetest {

// The pool calls of the engine loaded by `engine` (the same library file, so the same engine).
class CPoolCalls {
public:
    explicit CPoolCalls(const CEngineLib& engine);
    ~CPoolCalls();
    bool Loaded() const { return start_ && set_ && state_; }

    int StartPool(const std::string& listen_port, const std::string& members, const std::string& strategy,
                  const std::string& listen_addr = "127.0.0.1");
    int SetMember(const std::string& listen_port, int index, int up, int latency_ms);
    // GetPoolState's text ("<bad>" for -1).
    std::string State(const std::string& listen_port, const std::string& listen_addr = "127.0.0.1");
    // The fields of GetIpState's line of the listener (none when nothing listens there).
    std::vector<std::string> ListenerFields(const std::string& listen_port);

private:
    void* handle_ = nullptr;
    int (*start_)(const char*, int, const char*, int, const char*, int, const char*, int) = nullptr;
    int (*set_)(const char*, int, const char*, int, int, int, int) = nullptr;
    int (*state_)(const char*, int, const char*, int, char*, int) = nullptr;
    int (*ipState_)(const char*, int, const char*, int, char*, int) = nullptr;
};

// One member line of GetPoolState.
struct PoolMemberState {
    int index = -1;
    std::string host;
    int port = 0;
    bool up = false;
    uint64_t open = 0, connections = 0, bytesUp = 0, bytesDown = 0, failuresInARow = 0;
    int64_t latencyMs = -1;
};
struct PoolState {
    std::string strategy;
    uint64_t open = 0, connections = 0, refused = 0;
    std::vector<PoolMemberState> members;
};
// Parses GetPoolState's text; false when it is not the documented form.
bool ParsePoolState(const std::string& text, PoolState& out);

// Accepts on 127.0.0.1 and answers every connection with the address it came from, then closes.
class CPeerOrigin {
public:
    CPeerOrigin();
    ~CPeerOrigin();
    int Port() const { return port_; }

private:
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// microsocks whose outgoing connections leave from `from` (a 127.x.y.z address), with user/password.
// Restart() brings it back on the same port after Kill().
class CBoundMicrosocks {
public:
    CBoundMicrosocks(std::string from, std::string user, std::string pass);
    int Port() const { return port_; }
    const std::string& From() const { return from_; }
    void Kill() { child_.Stop(); }
    void Restart();

private:
    std::string from_, user_, pass_;
    int port_;
    CChild child_;
};

// A TCP forwarder in front of a proxy that waits `delay` before it connects onwards and passes
// anything on: a proxy whose handshakes take as long as the test says. Thread per connection.
class CDelayShim {
public:
    explicit CDelayShim(int target_port);
    ~CDelayShim();
    int Port() const { return port_; }
    void SetDelayMs(int ms) { delayMs_ = ms; }

private:
    void Serve();
    void Forward(int client);
    int target_, fd_ = -1, port_ = 0;
    std::atomic<int> delayMs_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// n microsocks leaving from 127.0.0.2, 127.0.0.3, ... and the member text of a pool over them.
struct CMemberSet {
    CMemberSet(int n, const std::string& user, const std::string& pass);
    std::string Text() const;
    // The index of the member whose address `from` is, -1 for none.
    int IndexFrom(const std::string& from) const;
    std::string user, pass;
    std::vector<std::unique_ptr<CBoundMicrosocks>> proxies;
};

// One connection through the pool port with SOCKS5 to the origin at host:port (host as the
// client names it): the address the origin saw, or "" when the connection failed. code: the
// SOCKS5 reply code (-1 when there was none).
std::string Socks5Through(int pool_port, const std::string& host, int origin_port, int* code = nullptr);

}  // namespace tarvel::enginetest
