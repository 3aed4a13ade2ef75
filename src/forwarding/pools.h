// The pool ports of the signed-in account: each one local listen port that spreads its
// connections over the proxies of several bound ports. Made from bound ports, kept in the pools
// file beside the saved forwards, started again at sign-in after the forwards, and thinned when
// a member's port is released (a pool left without members stops).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "forwarding/pool_engine.h"
#include "forwarding/port_table.h"
#include "forwarding/saved_pools.h"
#include "vocabulary/result.h"

namespace tarvel::forwarding {

// What the pools need of the application model.
class IPoolsModel {
public:
    virtual ~IPoolsModel() = default;
    virtual std::vector<PortEntry> SnapshotPortTable() = 0;
    // The relay parameters of a bound port ("ip", "port", "username", "password", "listenAddr",
    // "country_name_en"); empty when none.
    virtual TextMap RelayParams(const std::string& port) = 0;
    // The lowest free port of the range ("" when none), as binds take theirs.
    virtual std::string FirstFreePort() = 0;
    // The signed-in account's pools file ("" when nobody is signed in).
    virtual std::string PoolsFile() = 0;
    // A change done, for the log and the faces.
    virtual void Tell(const std::string& text) = 0;
    // A failure the user must hear of.
    virtual void Notice(const std::string& text) = 0;
    // The pools changed (made, deleted, thinned, restored): the views redraw.
    virtual void PoolsChanged() {}
};

// One pool as the views and the local API show it.
struct LivePool {
    Pool pool;
    bool listening = false;
    PoolState engine;  // the engine's state; members' defaults when not listening
    // Per member, the health check's word of its proxy ("unknown", "ok", "failing", "dead");
    // empty when the client runs no checks.
    std::vector<std::string> checks;
};

// One member's proxy, for a checker of the members' health.
struct PoolMemberProxy {
    std::string poolListen;  // address:port of its pool
    int index = 0;           // its place in the pool, as the engine counts it
    PoolMember member;
};

class CPools {
public:
    CPools(IPoolsModel& model, std::shared_ptr<const CPoolEngine> engine);

    // A pool over the proxies of bound ports, on the next free port of the range. made gets the
    // pool. Failed, with the reason, when a port is not bound, the strategy is unknown, no port is
    // free or the engine does not start it.
    vocabulary::Result Create(const std::vector<std::string>& ports, const std::string& strategy, Pool* made = nullptr);
    // Stops the pool listening on port and forgets it; none when no pool listens there.
    std::optional<vocabulary::Result> Delete(const std::string& port);
    // A bound port was released: its proxy leaves every pool it was in (the pool's members are
    // replaced in place); a pool left with no member stops. Empty port: every bound port went.
    void MemberGone(const std::string& memberPort);
    // Stops every pool and forgets them, keeping the file (another account signs in, sign-out).
    void StopAll();
    // Reads the signed-in account's pools file and starts its pools; a member whose port is no
    // longer bound to its proxy is dropped, which is said. Run after the saved forwards restarted.
    void Restore();

    std::vector<LivePool> Live() const;
    // Whether a pool listens on port.
    bool IsPoolPort(const std::string& port) const;
    // Every member proxy of every pool, in pool order.
    std::vector<PoolMemberProxy> MemberProxies() const;
    // A health word for one member, passed to the engine (up or down, smoothed latency or -1).
    bool SetMemberHealth(const std::string& poolPort, int index, bool up, int latencyMs);

    // The local API's pool paths: "/api/pool/create" with "ports=...&strategy=..." and
    // "/api/pool/delete" with "port=N". Status and JSON body.
    struct Answer {
        int status = 200;
        std::string body;
    };
    Answer Serve(const std::string& path, const std::string& query);

private:
    // Writes the file from pools_ (the lock held); a failure is told.
    void SaveLocked();
    std::optional<PoolMember> MemberOf(const std::string& port, const std::vector<PortEntry>& table);

    IPoolsModel& model_;
    std::shared_ptr<const CPoolEngine> engine_;
    mutable std::mutex mutex_;
    std::map<std::string, Pool> pools_;       // by listen port
    std::map<std::string, bool> listening_;   // by listen port
};

// The JSON object of a made pool: {"listenAddr": "addr:port", "members": N, "strategy": s}.
std::string PoolCreatedJson(const Pool& pool);
// One pool's /api/status entry: its listen address and port, state and totals, and "pool":
// {"strategy", "members": [{listenPort, ip, country, health, open, connections, bytesUp,
// bytesDown, failures, latencyMs}]}.
Json::Value PoolStatusEntry(const LivePool& pool);
// A plain table of the pools for a terminal: a pool's line, then one line per member.
std::string PoolsTable(const std::vector<LivePool>& pools);
// A port list "30000,30001,..." as texts; an entry that is not a port number gives nullopt.
std::optional<std::vector<std::string>> ParsePortList(const std::string& text);

}  // namespace tarvel::forwarding
