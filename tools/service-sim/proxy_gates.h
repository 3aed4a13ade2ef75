// Optional front doors, one per listed proxy, so that a test can take one listed proxy down
// without touching the others: each gate listens on a port of its own and passes every byte to
// the simulator's SOCKS5 upstream. A gate serves, refuses (answers the SOCKS5 greeting, then
// turns down every username and password), or is stopped (its listener closed and its open
// connections cut; bringing it back listens on the same port again).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tarvel::sim {

class CProxyGates {
public:
    enum class Mode { kServe, kRefuse, kStopped };

    // Every gate forwards to host:upstreamPort.
    CProxyGates(std::string host, int upstreamPort) : host_(std::move(host)), upstreamPort_(upstreamPort) {}

    // Opens a new gate on host (any free port); its port, 0 when none could be opened.
    int Open();
    // Sets a gate's mode; false when no gate has that port or it could not listen again.
    bool Set(int port, Mode mode);
    // Every gate's port, ascending.
    std::vector<int> Ports();
    // "serve", "refuse" or "stop" (the control endpoint's words).
    static bool ParseMode(const std::string& word, Mode* mode);

private:
    struct Gate {
        int listener = -1;
        Mode mode = Mode::kServe;
        std::set<int> open;  // connections of this gate, cut when it stops
    };
    bool Listen(int port, Gate& gate);  // under mutex_
    void AcceptLoop(int port, int listener);
    void Serve(int port, int client);
    void Refuse(int client);

    const std::string host_;
    const int upstreamPort_;
    std::mutex mutex_;
    std::map<int, std::shared_ptr<Gate>> gates_;
};

}  // namespace tarvel::sim
