/*
 * Keeps the account's pools in two maps under one mutex: what each pool is, and whether the engine
 * started it. Creating and restoring resolve bound ports to proxies through the model and hand the
 * list to the engine; releasing a port hands over the shortened list. Changes are saved under the
 * lock, while Tell and PoolsChanged run after its release, because the mutex is not recursive and
 * a view may read the pools back. Live joins the stored pools with the engine's counters, and the
 * JSON and table writers format that result.
 */
#include "forwarding/pools.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "forwarding/port_control.h"
#include "services/logger.h"

namespace tarvel::forwarding {

namespace {

std::string Get(const TextMap& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// The order must stay that of pool.members, since Live reads the engine's member index as a
// position in that list. m.port is the proxy's own port, not the local memberPort.
std::vector<PoolUpstream> Upstreams(const Pool& pool) {
    std::vector<PoolUpstream> up;
    up.reserve(pool.members.size());
    for (const auto& m : pool.members) up.push_back({m.ip, m.port, m.username, m.password});
    return up;
}

std::string EngineFailure(int result) {
    switch (result) {
        case CPoolEngine::kNoEngine:
            return "the relay engine has no pool listeners";
        case 1:
            return "the relay engine refused the pool's members or strategy";
        case 2:
            return "the port is in use by another program";
        default:
            return "the relay engine failed (result " + std::to_string(result) + ")";
    }
}

}  // namespace

// Empty entries are refused, not skipped: "30000,30001" gives two ports, while "", "30000," and
// "30000,,30001" give nullopt. Repeated ports pass here and are refused by Create.
std::optional<std::vector<std::string>> ParsePortList(const std::string& query) {
    // A comma may come percent-encoded.
    std::string text;
    for (size_t i = 0; i < query.size(); ++i) {
        // "30000%2C30001" becomes "30000,30001", with i stepping over the two hex digits. Other
        // escapes stay as text and fail the number check below.
        if (query[i] == '%' && i + 2 < query.size() + 0 && query[i + 1] == '2' && (query[i + 2] == 'C' || query[i + 2] == 'c')) {
            text += ',';
            i += 2;
        } else {
            text += query[i];
        }
    }
    std::vector<std::string> ports;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(pos, comma - pos);
        const long number = PortNumberOf(item);
        // The number turned back into text must equal the item, so "030000" is refused. Ports are
        // compared and looked up as text, which works only if each has a single spelling.
        if (item.empty() || std::to_string(number) != item || number < 1 || number > 65535) return std::nullopt;
        ports.push_back(item);
        pos = comma + 1;
    }
    return ports;
}

CPools::CPools(IPoolsModel& model, std::shared_ptr<const CPoolEngine> engine) : model_(model), engine_(std::move(engine)) {}

// A port counts only while the table has it in the used state with a bind address and its relay
// parameters name that same address. When the two sources disagree the result is none, so a port
// caught between two proxies does not become a member.
std::optional<PoolMember> CPools::MemberOf(const std::string& port, const std::vector<PortEntry>& table) {
    const auto bound = std::find_if(table.begin(), table.end(), [&](const PortEntry& e) {
        return e.port == port && e.state == kStateUsed && !e.bindIp.empty();
    });
    if (bound == table.end()) return std::nullopt;
    const TextMap params = model_.RelayParams(port);
    if (Get(params, "ip") != bound->bindIp) return std::nullopt;
    return PoolMember{port,
                      Get(params, "ip"),
                      Get(params, "port"),
                      Get(params, "username"),
                      Get(params, "password"),
                      Get(params, "country_name_en").empty() ? bound->city : Get(params, "country_name_en")};
}

// The maps are written only after the engine answers 0, so a refusal at any step leaves the pools
// as they were. A failed save does not undo the pool: SaveLocked gives notice and the result is
// still Ok.
vocabulary::Result CPools::Create(const std::vector<std::string>& ports, const std::string& strategy, Pool* made) {
    if (!IsPoolStrategy(strategy))
        return vocabulary::Result::Failed("unknown strategy \"" + strategy + "\"; use one of " + PoolStrategyNames());
    if (ports.empty()) return vocabulary::Result::Failed("a pool needs at least one bound port");
    // Held until the pool is recorded, so a MemberGone for one of these ports waits and then finds
    // the new pool to thin. The model's calls made meanwhile must not come back into a locking
    // method here, or the thread would wait for itself.
    std::unique_lock lock(mutex_);
    const std::vector<PortEntry> table = model_.SnapshotPortTable();
    Pool pool;
    pool.strategy = strategy;
    std::set<std::string> seen;
    for (const std::string& port : ports) {
        if (!seen.insert(port).second) return vocabulary::Result::Failed("port " + port + " is named twice");
        if (pools_.count(port)) return vocabulary::Result::Failed("port " + port + " is a pool, not a bound port");
        auto member = MemberOf(port, table);
        if (!member) return vocabulary::Result::Failed("port " + port + " is not bound");
        // The first member whose relay has a listen address decides for the whole pool. If none
        // has one, kLoopback is used.
        if (pool.listenAddr.empty()) pool.listenAddr = Get(model_.RelayParams(port), "listenAddr");
        pool.members.push_back(std::move(*member));
    }
    if (pool.listenAddr.empty()) pool.listenAddr = kLoopback;
    pool.listenPort = model_.FirstFreePort();
    if (pool.listenPort.empty())
        return vocabulary::Result::Failed("no free port in the range; raise the port count or release ports");
    if (!engine_) return vocabulary::Result::Failed(EngineFailure(CPoolEngine::kNoEngine));
    const int result = engine_->Start(pool.listenAddr, pool.listenPort, Upstreams(pool), strategy);
    if (result != 0) return vocabulary::Result::Failed("pool on " + pool.Listen() + " not started: " + EngineFailure(result));
    pools_[pool.listenPort] = pool;
    listening_[pool.listenPort] = true;
    SaveLocked();
    lock.unlock();
    model_.Tell("pool " + pool.Listen() + " made over " + std::to_string(pool.members.size()) + " proxies (" + strategy + ")");
    if (made) *made = pool;
    model_.PoolsChanged();
    return vocabulary::Result::Ok();
}

// The engine's answer to Stop is ignored, so a pool that did not start can be deleted too; it
// leaves the maps and the saved set either way.
std::optional<vocabulary::Result> CPools::Delete(const std::string& port) {
    std::unique_lock lock(mutex_);
    auto it = pools_.find(port);
    if (it == pools_.end()) return std::nullopt;
    const Pool pool = it->second;
    if (engine_) engine_->Stop(pool.listenAddr, pool.listenPort);
    pools_.erase(it);
    listening_.erase(port);
    SaveLocked();
    lock.unlock();
    model_.Tell("pool " + pool.Listen() + " deleted");
    model_.PoolsChanged();
    return vocabulary::Result::Ok();
}

// With members 30000, 30001 and 30002, releasing 30001 leaves two, and 30002 moves from index 2 to
// 1, so indexes taken from MemberProxies earlier no longer fit. One port may sit in several pools,
// hence the walk over all of them.
void CPools::MemberGone(const std::string& memberPort) {
    std::vector<std::string> said;
    {
        std::lock_guard lock(mutex_);
        bool changed = false;
        for (auto it = pools_.begin(); it != pools_.end();) {
            Pool& pool = it->second;
            const size_t before = pool.members.size();
            std::erase_if(pool.members, [&](const PoolMember& m) { return memberPort.empty() || m.memberPort == memberPort; });
            if (pool.members.size() == before) {
                ++it;
                continue;
            }
            changed = true;
            if (pool.members.empty()) {
                if (engine_) engine_->Stop(pool.listenAddr, pool.listenPort);
                said.push_back("pool " + pool.Listen() + " stopped: its last member was released");
                // This comes before the erase because it->first is the key and the erase ends the
                // iterator's life.
                listening_.erase(it->first);
                it = pools_.erase(it);
                continue;
            }
            // The listener and its open tunnels stay; new connections choose among the rest.
            const int result = listening_[it->first] && engine_
                                   ? engine_->Start(pool.listenAddr, pool.listenPort, Upstreams(pool), pool.strategy)
                                   : 0;
            said.push_back("port " + memberPort + " left pool " + pool.Listen() + " (" +
                           std::to_string(pool.members.size()) + " members remain)" +
                           (result == 0 ? std::string() : "; the pool could not be updated: " + EngineFailure(result)));
            ++it;
        }
        // A port that was in no pool causes no write, no message and no redraw.
        if (changed) SaveLocked();
        if (!changed) return;
    }
    for (const auto& text : said) model_.Tell(text);
    model_.PoolsChanged();
}

// Nothing is saved here: with the maps cleared, a save would replace the account's stored pools
// with an empty set.
void CPools::StopAll() {
    std::lock_guard lock(mutex_);
    for (const auto& [port, pool] : pools_) {
        if (engine_ && listening_[port]) engine_->Stop(pool.listenAddr, pool.listenPort);
    }
    pools_.clear();
    listening_.clear();
}

// The port table is read once, so forwards that are not bound yet make their members look
// released. Those members are dropped, and the save at the end makes the loss lasting.
void CPools::Restore() {
    const std::string path = model_.PoolsFile();
    if (path.empty()) return;
    PoolsRead read = ReadPoolsFile(path);
    std::vector<std::string> said, failed;
    if (read.damaged) {
        const std::string name = path.substr(path.rfind('/') + 1);
        failed.push_back(read.keptAside ? "saved pools unreadable, kept as " + name + read.keptAs.substr(path.size())
                                        : "saved pools unreadable, and not kept aside: " + read.keptAside.Error());
    }
    {
        std::lock_guard lock(mutex_);
        const std::vector<PortEntry> table = model_.SnapshotPortTable();
        bool dropped = false;
        for (Pool& pool : read.pools) {
            std::vector<PoolMember> kept;
            for (const PoolMember& m : pool.members) {
                // The member's port still relays its proxy for this account: it takes the
                // account's credentials as that relay has them now.
                auto now = MemberOf(m.memberPort, table);
                // Both address and port must match the saved ones; a local port since bound to
                // another proxy does not bring that proxy into the pool.
                if (now && now->ip == m.ip && now->port == m.port) {
                    kept.push_back(std::move(*now));
                } else {
                    dropped = true;
                    said.push_back("pool " + pool.Listen() + ": proxy " + m.ip + " (port " + m.memberPort +
                                   ") dropped, it is no longer bound for this account");
                }
            }
            pool.members = std::move(kept);
            if (pool.members.empty()) {
                said.push_back("pool " + pool.Listen() + " not restored: none of its members is bound any more");
                // One still running from before this sign-in goes too.
                if (auto running = pools_.find(pool.listenPort); running != pools_.end()) {
                    if (engine_) engine_->Stop(running->second.listenAddr, running->second.listenPort);
                    pools_.erase(running);
                    listening_.erase(pool.listenPort);
                }
                continue;
            }
            // An unknown strategy in the file falls back to rr, so the pool itself is not lost.
            if (!IsPoolStrategy(pool.strategy)) pool.strategy = "rr";
            const int result = engine_ ? engine_->Start(pool.listenAddr, pool.listenPort, Upstreams(pool), pool.strategy)
                                       : CPoolEngine::kNoEngine;
            if (result != 0) failed.push_back("pool " + pool.Listen() + " not restored: " + EngineFailure(result));
            else said.push_back("restored pool " + pool.Listen() + " (" + pool.strategy + ") over " +
                                std::to_string(pool.members.size()) + " proxies");
            // A pool the engine did not start is still recorded, as stopped, so Live shows it and
            // the next save keeps it.
            listening_[pool.listenPort] = result == 0;
            pools_[pool.listenPort] = pool;
        }
        if (dropped || read.damaged) SaveLocked();
    }
    for (const auto& text : said) model_.Tell(text);
    for (const auto& text : failed) model_.Notice(text);
    model_.PoolsChanged();
}

// The caller must hold mutex_; this does not take it. The whole set is written each time, in the
// text order of the listen ports, and nothing is written while the model gives no path.
void CPools::SaveLocked() {
    const std::string path = model_.PoolsFile();
    if (path.empty()) return;
    std::vector<Pool> all;
    all.reserve(pools_.size());
    for (const auto& [port, pool] : pools_) all.push_back(pool);
    const vocabulary::Result written = WritePoolsFile(path, all);
    if (!written) model_.Notice("the pools could not be saved (they are not restored as they are now): " + written.Error());
}

// A pool shows as listening only if it was started and the engine answers for it now; otherwise
// its counters stay 0. checks is left empty here.
std::vector<LivePool> CPools::Live() const {
    std::lock_guard lock(mutex_);
    std::vector<LivePool> live;
    live.reserve(pools_.size());
    for (const auto& [port, pool] : pools_) {
        LivePool p{pool, false, {}};
        auto listening = listening_.find(port);
        if (engine_ && listening != listening_.end() && listening->second) {
            if (auto state = engine_->State(pool.listenAddr, pool.listenPort)) {
                p.listening = true;
                p.engine = std::move(*state);
            }
        }
        if (p.engine.strategy.empty()) p.engine.strategy = pool.strategy;
        // One state per member, in the pool's order, whatever the engine listed.
        std::vector<PoolMemberState> members(pool.members.size());
        for (size_t i = 0; i < members.size(); ++i) {
            members[i].index = int(i);
            members[i].host = pool.members[i].ip;
            members[i].port = pool.members[i].port;
            members[i].up = p.listening;
        }
        for (const auto& m : p.engine.members) {
            // An index outside the pool is ignored: with two members only 0 and 1 land. The test
            // for negatives comes first because the cast would turn -1 into a huge value.
            if (m.index >= 0 && size_t(m.index) < members.size()) members[size_t(m.index)] = m;
        }
        p.engine.members = std::move(members);
        live.push_back(std::move(p));
    }
    return live;
}

// True for a stopped pool as well, since it keeps its entry in pools_.
bool CPools::IsPoolPort(const std::string& port) const {
    std::lock_guard lock(mutex_);
    return pools_.count(port) != 0;
}

std::vector<PoolMemberProxy> CPools::MemberProxies() const {
    std::lock_guard lock(mutex_);
    std::vector<PoolMemberProxy> all;
    for (const auto& [port, pool] : pools_) {
        for (size_t i = 0; i < pool.members.size(); ++i) all.push_back({pool.Listen(), int(i), pool.members[i]});
    }
    return all;
}

bool CPools::SetMemberHealth(const std::string& poolPort, int index, bool up, int latencyMs) {
    std::lock_guard lock(mutex_);
    auto it = pools_.find(poolPort);
    if (it == pools_.end() || !engine_) return false;
    return engine_->SetMember(it->second.listenAddr, poolPort, index, up, latencyMs);
}

// The status tells the causes apart: 400 for a parameter that does not read, 404 for an unknown
// path or pool, and 409 for a well-formed request that Create refuses, such as one naming an
// unbound port.
CPools::Answer CPools::Serve(const std::string& path, const std::string& query) {
    if (path == "/api/pool/delete") {
        const std::string port = QueryValue(query, "port");
        const long number = PortNumberOf(port);
        if (port.empty() || std::to_string(number) != port || number < 1 || number > 65535)
            return {400, ControlErrorJson(400, "port must be a number from 1 to 65535")};
        const auto deleted = Delete(port);
        if (!deleted) return {404, ControlErrorJson(404, "no pool listens on port " + port)};
        Json::Value root;
        root["deleted"] = Json::Int(number);
        return {200, Json::writeString(Json::StreamWriterBuilder(), root)};
    }
    if (path != "/api/pool/create") return {404, ControlErrorJson(404, "unknown path")};
    const std::string strategy = QueryValue(query, "strategy").empty() ? "rr" : QueryValue(query, "strategy");
    if (!IsPoolStrategy(strategy))
        return {400, ControlErrorJson(400, "strategy must be one of " + std::string(PoolStrategyNames()))};
    const auto ports = ParsePortList(QueryValue(query, "ports"));
    if (!ports) return {400, ControlErrorJson(400, "ports must be a comma-separated list of port numbers")};
    Pool made;
    const vocabulary::Result result = Create(*ports, strategy, &made);
    if (!result) return {409, ControlErrorJson(409, result.Error())};
    return {200, PoolCreatedJson(made)};
}

std::string PoolCreatedJson(const Pool& pool) {
    Json::Value root;
    root["listenAddr"] = pool.Listen();
    root["members"] = Json::UInt64(pool.members.size());
    root["strategy"] = pool.strategy;
    return Json::writeString(Json::StreamWriterBuilder(), root);
}

Json::Value PoolStatusEntry(const LivePool& p) {
    Json::Value v;
    v["listenAddr"] = p.pool.listenAddr;
    v["listenPort"] = Json::Int(PortNumberOf(p.pool.listenPort));
    v["state"] = p.listening ? "listening" : "stopped";
    v["connections"] = Json::UInt64(p.engine.connections);
    v["open"] = Json::UInt64(p.engine.open);
    v["refused"] = Json::UInt64(p.engine.refused);
    Json::Value& pool = v["pool"];
    pool["strategy"] = p.engine.strategy;
    Json::Value& members = pool["members"] = Json::Value(Json::arrayValue);
    // Stops at the shorter list, so a LivePool not filled by Live cannot cause a read past the
    // end.
    for (size_t i = 0; i < p.pool.members.size() && i < p.engine.members.size(); ++i) {
        const PoolMember& m = p.pool.members[i];
        const PoolMemberState& s = p.engine.members[i];
        Json::Value row;
        row["listenPort"] = Json::Int(PortNumberOf(m.memberPort));
        row["ip"] = m.ip;
        row["country"] = m.country;
        row["health"] = !p.listening ? "stopped" : s.up ? "up" : "down";
        if (i < p.checks.size()) row["check"] = p.checks[i];
        row["open"] = Json::UInt64(s.open);
        row["connections"] = Json::UInt64(s.connections);
        row["bytesUp"] = Json::UInt64(s.bytesUp);
        row["bytesDown"] = Json::UInt64(s.bytesDown);
        row["failures"] = Json::UInt64(s.failures);
        // An unknown latency, held as -1, becomes JSON null, so a reader does not take it for a
        // measurement.
        row["latencyMs"] = s.latencyMs >= 0 ? Json::Value(Json::Int64(s.latencyMs)) : Json::Value();
        members.append(std::move(row));
    }
    return v;
}

std::string PoolsTable(const std::vector<LivePool>& pools) {
    if (pools.empty()) return {};
    std::string out;
    char line[512];
    std::snprintf(line, sizeof line, "%-21s %-8s %-9s %5s %7s %8s\n", "POOL", "STRATEGY", "STATE", "OPEN", "CONNS",
                  "REFUSED");
    out += line;
    for (const LivePool& p : pools) {
        std::snprintf(line, sizeof line, "%-21s %-8s %-9s %5llu %7llu %8llu\n", p.pool.Listen().c_str(),
                      p.engine.strategy.c_str(), p.listening ? "listening" : "stopped",
                      (unsigned long long)p.engine.open, (unsigned long long)p.engine.connections,
                      (unsigned long long)p.engine.refused);
        out += line;
        for (size_t i = 0; i < p.pool.members.size() && i < p.engine.members.size(); ++i) {
            const PoolMember& m = p.pool.members[i];
            const PoolMemberState& s = p.engine.members[i];
            // Two spaces plus 19 match the 21 of the pool's column. Bytes down come before bytes
            // up, and members of a stopped pool read "down" because Live sets their up to false.
            std::snprintf(line, sizeof line, "  %-19s %-15s %-16s %-5s %-8s %5llu %7llu %14llu %14llu\n",
                          ("#" + std::to_string(i + 1) + " port " + m.memberPort).c_str(), m.ip.c_str(),
                          m.country.c_str(), s.up ? "up" : "down", i < p.checks.size() ? p.checks[i].c_str() : "-",
                          (unsigned long long)s.open,
                          (unsigned long long)s.connections, (unsigned long long)s.bytesDown,
                          (unsigned long long)s.bytesUp);
            out += line;
        }
    }
    return out;
}

}  // namespace tarvel::forwarding
