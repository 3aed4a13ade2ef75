// Live figures of one listener: connections, bytes each way, the last upstream handshake, the
// last upstream failure, how many there were, and whether the proxy itself failed last. Sessions
// add to them from their engine threads; readers take a snapshot from any thread. Counters move
// per splice/copy result, never per byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarvel::engine {

struct ListenerSnapshot {
    uint64_t open = 0;          // connections open now
    uint64_t connections = 0;   // connections accepted since the listener opened
    uint64_t refused = 0;       // connections closed at once: their peer held its limit already
    uint64_t bytesUp = 0;      // from the client towards the upstream
    uint64_t bytesDown = 0;    // from the upstream that reached the client (left our send queue)
    int64_t handshakeMs = -1;  // connect + authentication of the last upstream handshake; -1 none yet
    int64_t errorAtMs = 0;    // wall-clock time (ms since 1970) of the last upstream failure; 0 none
    int error = 0;              // Failure + 1 of that failure; 0 none
    uint64_t failures = 0;      // upstream failures since the listener opened
    bool proxyDown = false;     // the proxy itself failed last (unreachable, timed out, refused us), with
                                // no successful handshake since; a pool: every proxy of it was down
};

class CListenerStats {
public:
    CListenerStats() = default;
    // The figures of one proxy of a pool: bytes, handshakes and failures also go to the pool's
    // own figures (parent); connections are counted by each on its own.
    explicit CListenerStats(std::shared_ptr<CListenerStats> parent) : parent_(std::move(parent)) {}

    void Opened() {
        open_.fetch_add(1, std::memory_order_relaxed);
        connections_.fetch_add(1, std::memory_order_relaxed);
    }
    void Closed() { open_.fetch_sub(1, std::memory_order_relaxed); }
    void Refused() { refused_.fetch_add(1, std::memory_order_relaxed); }
    // dir 0: client to upstream; 1: upstream to client.
    void Moved(int dir, uint64_t n) {
        (dir == 0 ? up_ : down_).fetch_add(n, std::memory_order_relaxed);
        if (parent_) parent_->Moved(dir, n);
    }
    void Handshake(int64_t ms);
    void UpstreamFailed(int failurePlusOne);

    // Failures of the proxy itself since its last good handshake, and when the last one was
    // (steady clock, ms): what a pool reads to leave a failing proxy out for a while.
    uint32_t ProxyFailuresInARow() const { return inARow_.load(std::memory_order_relaxed); }
    int64_t LastProxyFailureSteadyMs() const { return failedAtSteadyMs_.load(std::memory_order_relaxed); }
    // The proxy is known to work again (a health check says so): the failures in a row are forgotten.
    void ForgetProxyFailures() { inARow_.store(0, std::memory_order_relaxed); }
    // The upstream handshake time smoothed over the recent handshakes (ms; -1 none yet).
    int64_t SmoothedHandshakeMs() const { return smoothedMs_.load(std::memory_order_relaxed); }

    ListenerSnapshot Snapshot() const;

private:
    void Record(int failurePlusOne, bool proxyFault);

    const std::shared_ptr<CListenerStats> parent_;
    std::atomic<uint32_t> inARow_{0};
    std::atomic<int64_t> failedAtSteadyMs_{0};
    std::atomic<int64_t> smoothedMs_{-1};
    std::atomic<uint64_t> open_{0}, connections_{0}, refused_{0}, up_{0}, down_{0};
    std::atomic<int64_t> handshakeMs_{-1};
    std::atomic<bool> proxyDown_{false};
    std::atomic<uint64_t> failures_{0};
    // One word for the failure and its time, so a reader never pairs one failure with another's time.
    std::atomic<uint64_t> error_{0};
};

// The steady clock in ms, the time base of LastProxyFailureSteadyMs.
int64_t SteadyMsNow();

// The text of a Failure + 1 as the live state reports it ("" for 0).
std::string FailureText(int failurePlusOne);

// One listener's line of the engine's state text:
// addr TAB port TAB open TAB connections TAB bytesUp TAB bytesDown TAB handshakeMs TAB errorAtMs TAB
// refused TAB error TAB failures TAB proxyDown (0 or 1) LF
std::string StateLine(const std::string& addr, uint16_t port, const ListenerSnapshot& s);
// The same line appended to out (no temporary text per field: thousands of listeners are read at once).
void AppendStateLine(std::string& out, std::string_view addr, uint16_t port, const ListenerSnapshot& s);

}  // namespace tarvel::engine
