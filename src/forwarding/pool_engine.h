// The client's side of the engine's pool listeners: one listen address and port that spreads its
// connections over several upstream proxies, chosen per connection by a strategy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/dynlib.h"

namespace tarvel::forwarding {

// The strategies a pool chooses its member by, as the engine names them.
bool IsPoolStrategy(const std::string& strategy);
// "rr, ha, lha, dh": for error texts and help.
const char* PoolStrategyNames();

// One upstream of a pool as the engine gets it.
struct PoolUpstream {
    std::string host, port, username, password;
};

// The engine's live state of one member.
struct PoolMemberState {
    int index = 0;
    std::string host, port;
    bool up = true;
    uint64_t open = 0, connections = 0, bytesUp = 0, bytesDown = 0, failures = 0;
    int64_t latencyMs = -1;
};

// The engine's live state of one pool listener.
struct PoolState {
    std::string strategy;
    uint64_t open = 0, connections = 0, refused = 0;  // refused: every member was down
    std::vector<PoolMemberState> members;
};

// The state text of one pool (its head line, then one line per member); nullopt when the text is
// empty (no pool listens there) or its head line is not a pool's. Member lines that do not read
// are skipped.
std::optional<PoolState> ParsePoolState(const std::string& text);
// The members as the engine takes them: "host TAB port TAB username TAB password LF" each.
std::string PoolMembersText(const std::vector<PoolUpstream>& members);

class CPoolEngine {
public:
    // The result when the library or one of its pool entries is missing: nothing was started.
    static constexpr int kNoEngine = -1;

    explicit CPoolEngine(const std::string& libraryPath);
    CPoolEngine(const CPoolEngine&) = delete;
    CPoolEngine& operator=(const CPoolEngine&) = delete;

    bool Loaded() const { return startPool_ && stopIp_ && getState_; }
    // Starts a pool at addr:port, or replaces the members and strategy of the one there in place.
    // The engine's result: 0 listening, 1 bad argument, 2 cannot listen, 3 internal fault.
    int Start(const std::string& addr, const std::string& port, const std::vector<PoolUpstream>& members,
              const std::string& strategy) const;
    // Closes the listener and its tunnels; false when nothing listened there.
    bool Stop(const std::string& addr, const std::string& port) const;
    // A health word for member index (0-based): up or down, and its smoothed latency (-1 unknown).
    bool SetMember(const std::string& addr, const std::string& port, int index, bool up, int latencyMs) const;
    // The pool's live state; nullopt when no pool listens there or the engine cannot say.
    std::optional<PoolState> State(const std::string& addr, const std::string& port) const;

private:
    using StartPoolFn = int (*)(const char*, int, const char*, int, const char*, int, const char*, int);
    using SetMemberFn = int (*)(const char*, int, const char*, int, int, int, int);
    using GetStateFn = int (*)(const char*, int, const char*, int, char*, int);
    using StopFn = int (*)(const char*, int, const char*, int);

    platform::DynamicLibrary library_;
    StartPoolFn startPool_ = nullptr;
    SetMemberFn setMember_ = nullptr;
    GetStateFn getState_ = nullptr;
    StopFn stopIp_ = nullptr;
};

}  // namespace tarvel::forwarding
