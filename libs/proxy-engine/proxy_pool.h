// A pool port's proxies and the choice among them for each new tunnel: round robin over the
// proxies that are up, the first one up in the pool's order, the fastest one up, or the one a
// hash of the target's host leads to on a ring (the same host always goes through the same proxy
// while it is up; when it is not, through the next proxy on the ring, so only its hosts move).
//
// A proxy is up while the health checker's last word was "up" and the engine has not seen it fail
// max_fails handshakes in a row within the last fail_timeout. Choose runs on every engine thread
// at once: the members' state is atomics, the rest does not change after construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "route.h"

namespace tarvel::engine {

enum class PoolStrategy { kRoundRobin, kFirstUp, kFastest, kTargetHash };

// "rr", "ha", "lha", "dh"; false for anything else.
bool ParsePoolStrategy(std::string_view text, PoolStrategy& out);
const char* PoolStrategyName(PoolStrategy s);

struct PoolLimits {
    uint32_t maxFails = 2;         // handshake failures in a row that put a proxy aside...
    int64_t failTimeoutMs = 30000;  // ...for this long (then it is tried again)
};

// One line of a pool's member text: "host TAB port TAB username TAB password".
struct PoolMemberText {
    std::string host, port, user, password;
};
// The lines of text (LF or CRLF ends; empty lines skipped); false when a line has not four fields.
bool ParsePoolMembers(std::string_view text, std::vector<PoolMemberText>& out);

class CProxyPool final : public CRouteChooser {
public:
    struct CMember {
        std::string host;  // as given, for the state text
        uint16_t port = 0;
        std::shared_ptr<const CRoute> route;  // route->stats: this proxy's figures
        std::atomic<bool> checkedUp{true};
        std::atomic<int> checkedLatencyMs{-1};
    };

    // members: at least one. Their routes' stats should have the pool's figures as their parent.
    CProxyPool(PoolStrategy strategy, std::vector<std::unique_ptr<CMember>> members, PoolLimits limits);

    std::shared_ptr<const CRoute> Choose(const Target& target, const CRoute* avoid = nullptr) override;
    // The index Choose would take now (-1: none is up). Counts a refusal when none is up (not when
    // the only one up is avoid's).
    int ChooseIndex(const Target& target, const CRoute* avoid = nullptr);

    PoolStrategy Strategy() const { return strategy_; }
    size_t Size() const { return members_.size(); }
    const CMember& Member(size_t i) const { return *members_[i]; }

    // The health checker's word on member index: up or not, and its latency (-1 unknown). A proxy
    // said to be up is tried again at once, whatever its failures. False for no such member.
    bool SetMember(size_t index, bool up, int latencyMs);

    // Whether member i can be chosen at steady time nowMs, and the latency it ranks with
    // (the checker's when it gave one, else the engine's own smoothed handshake time; -1 unknown).
    bool Up(size_t i, int64_t nowMs) const;
    int64_t LatencyMs(size_t i) const;

    // Connections refused because no proxy was up.
    uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

    // The pool's state text: "pool TAB strategy TAB open TAB connections TAB refused LF", then per
    // member "index TAB host TAB port TAB up TAB open TAB connections TAB bytesUp TAB bytesDown TAB
    // failures in a row TAB latencyMs LF". total: the pool listener's own figures.
    void AppendState(std::string& out, const ListenerSnapshot& total) const;

    // The hash a host name or address is placed on the ring with (case does not matter).
    static uint64_t HostHash(std::string_view host);

private:
    int FirstUpOnRing(uint64_t hash, const std::vector<char>& up) const;

    const PoolStrategy strategy_;
    const PoolLimits limits_;
    const std::vector<std::unique_ptr<CMember>> members_;
    std::vector<std::pair<uint64_t, uint32_t>> ring_;  // (point, member), sorted by point
    std::atomic<uint64_t> next_{0};                     // round robin's turn
    std::atomic<uint64_t> refused_{0};
};

}  // namespace tarvel::engine
