/*
 * Joins the port table, the engine's listeners, the relays' parameters, latency results and health
 * records into one view of the bound ports, and takes ports out of use. Serve routes a request to
 * Live and StatusJson or to Release, while StatusTable prints the same view as text. mutex_ guards
 * latency_ and health_ and puts releases in a row. It is not recursive, so callbacks and model
 * methods called under it must not come back into Live, Release, TestLatency or SetHealthSource.
 */
#include "forwarding/port_control.h"

#include <json/json.h>

#include <cstdio>

#include "forwarding/engine_binding.h"
#include "services/logger.h"

namespace tarvel::forwarding {

namespace {

std::string Field(const TextMap& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// The engine is looked up by port at each call, so none is held between calls. An empty StopIp
// function gives 1 instead of being called.
CPortControl::RelayAccess EngineBindings() {
    CPortControl::RelayAccess access;
    access.params = [](const std::string& port) { return EngineFor(port)->Params(); };
    access.proxyPorts = [] { return RelayProxyPorts(); };
    access.stop = [](const std::string& addr, const std::string& port) {
        auto stop = EngineFor(port)->StopIp();
        return stop ? stop(addr.data(), int(addr.size()), port.data(), int(port.size())) : 1;
    };
    return access;
}

}  // namespace

// A query value of "name=value&..." ("" when missing).
std::string QueryValue(const std::string& query, const std::string& name) {
    // The first match wins. For "a=1&port=30179" and "port", the pair "a=1" ends at 3 and the next
    // runs from 4 to 14, giving "30179". The "=" is part of the comparison, so "port2=5" does not
    // match. Values come back as written, without percent-decoding.
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(pos, amp - pos);
        if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
        pos = amp + 1;
    }
    return {};
}

std::string ControlErrorJson(int code, const std::string& text) {
    Json::Value root;
    root["code"] = code;
    root["msg"] = text;
    return Json::writeString(Json::StreamWriterBuilder(), root);
}

// stop decides for the whole of relay: without it all three functions come from EngineBindings,
// even if params was given. A relay with stop needs params too, which is called unchecked;
// proxyPorts may stay empty.
CPortControl::CPortControl(IPortControlModel& model, const std::string& engineLibrary, RelayAccess relay)
    : model_(model), engine_(engineLibrary), relay_(relay.stop ? std::move(relay) : EngineBindings()) {}

std::vector<LivePort> CPortControl::Live() {
    // One read of the engine and of the relays' parameters for every port, not one per port.
    auto engine = engine_.ReadAll();
    const TextMap proxyPorts = relay_.proxyPorts ? relay_.proxyPorts() : TextMap();
    const std::vector<PortEntry> table = model_.SnapshotPortTable();
    std::vector<LivePort> live;
    live.reserve(table.size());
    // Taken only after the engine, the relays and the table are read, so those reads do not hold
    // up a release.
    std::lock_guard lock(mutex_);
    for (const PortEntry& e : table) {
        if (e.state != kStateUsed || e.bindIp.empty()) continue;
        LivePort& p = live.emplace_back(LivePort{e.localIp, e.port, e.bindIp, e.city, {}, false, {}, std::nullopt});
        const long number = PortNumberOf(e.port);
        // The range is checked before the narrowing: 65616 cast to 16 bits would be 80 and pick up
        // another port's listener.
        if (auto it = number <= 65535 ? engine.find(uint16_t(number)) : engine.end(); it != engine.end()) {
            p.listening = true;
            p.engine = std::move(it->second);
            p.proxyPort = relay_.proxyPorts ? Field(proxyPorts, e.port.c_str()) : Field(relay_.params(e.port), "port");
        }
        // A result belongs to the proxy it measured: a port rebound to another has none yet.
        if (auto it = latency_.find(e.port); it != latency_.end() && it->second.ip == e.bindIp) p.latency = it->second.result;
        if (health_) p.health = health_(e.port);
    }
    return live;
}

void CPortControl::SetHealthSource(HealthSource source) {
    std::lock_guard lock(mutex_);
    health_ = std::move(source);
}

// A used port without a bindIp has no proxy here and is not bound. Takes no lock, which lets
// Release call it while holding mutex_. The snapshot is a copy, so the entry can be moved out of
// it.
std::optional<PortEntry> CPortControl::BoundEntry(const std::string& port) {
    for (PortEntry& e : model_.SnapshotPortTable()) {
        if (e.port == port && e.state == kStateUsed && !e.bindIp.empty()) return std::move(e);
    }
    return std::nullopt;
}

std::optional<LatencyResult> CPortControl::TestLatency(const std::string& port) {
    const std::optional<PortEntry> entry = BoundEntry(port);
    if (!entry) return std::nullopt;
    const TextMap params = relay_.params(port);
    // Measured without the lock, or Live and Release would wait for the whole test. bindIp was
    // read before it: if the port moves to another proxy meanwhile, the stored ip no longer
    // matches and Live leaves the result out.
    LatencyResult result = MeasureLatency(Field(params, "ip"), Field(params, "port"), Field(params, "username"),
                                          Field(params, "password"));
    std::lock_guard lock(mutex_);
    latency_[port] = {entry->bindIp, result};
    return result;
}

std::optional<vocabulary::Result> CPortControl::Release(const std::string& port, Announce announce) {
    std::lock_guard lock(mutex_);  // two releases of one port: the second finds it free
    const auto tell = [this, announce](const std::string& text) {
        if (announce == Announce::kFaces) return model_.Tell(text);
        TARVEL_LOG(services::log::kInfo, text);
    };
    const auto entry = BoundEntry(port);
    // Read before the stop: listenAddr is what the stop needs, and the proxy's address goes into
    // the line told afterwards.
    const TextMap params = relay_.params(port);
    const std::string proxy = Field(params, "ip").empty() ? std::string("a saved forward")
                                                          : "proxy " + Field(params, "ip") + ":" + Field(params, "port");
    std::string addr = Field(params, "listenAddr");
    // A saved forward that does not relay (its port was held at the restart, or lies outside the
    // range): releasing it forgets its record, so that it does not come back at the next start.
    if (!entry) {
        const std::optional<vocabulary::Result> removed = model_.RemoveForward(port);
        if (!removed) return std::nullopt;
        // Whatever the table says, no relay of ours stays behind on a port whose record is gone.
        if (!addr.empty()) relay_.stop(addr, port);
        model_.Released(port);
        if (*removed) tell("released the saved forward on port " + port + " (was " + proxy + "; it did not relay)");
        return removed;
    }
    if (addr.empty()) addr = entry->localIp;
    relay_.stop(addr, port);
    // A bound port without a saved record counts as a success, since there was no record to
    // remove.
    const vocabulary::Result removed = model_.RemoveForward(port).value_or(vocabulary::Result::Ok());
    // Done even when the record could not be removed: the stop has been asked for by then, and the
    // error still reaches the caller.
    model_.ApplyPortEntry({{"port", port}, {"state", kStateFree}});
    // Live compares only the ip, so a later bind to the same proxy would otherwise show this old
    // result.
    latency_.erase(port);
    model_.Released(port);
    if (removed) tell("released " + addr + ":" + port + " (was " + proxy + ")");
    return removed;
}

CPortControl::Answer CPortControl::Serve(const std::string& path, const std::string& query) {
    if (path == "/api/status") return {200, StatusJson(Live())};
    if (path != "/api/release") return {404, ControlErrorJson(404, "unknown path")};
    const std::string port = QueryValue(query, "port");
    const long number = PortNumberOf(port);
    // Ports are looked up by their text, so only the plain form passes: "080" prints back as "80"
    // and "30179x" as "30179", and both are refused. "0" survives the round trip and falls to the
    // range check.
    if (port.empty() || std::to_string(number) != port || number < 1 || number > 65535)
        return {400, ControlErrorJson(400, "port must be a number from 1 to 65535")};
    const std::optional<vocabulary::Result> released = Release(port);
    if (!released) return {404, ControlErrorJson(404, "port " + port + " is not bound")};
    // The relay is stopped either way; a record that stays would start it again at the next sign-in.
    if (!*released) return {500, ControlErrorJson(500, released->Error())};
    Json::Value root;
    root["released"] = Json::Int(number);
    return {200, Json::writeString(Json::StreamWriterBuilder(), root)};
}

std::string StatusJson(const std::vector<LivePort>& ports, const std::vector<LivePool>& pools) {
    Json::Value root;
    Json::Value& data = root["data"] = Json::Value(Json::arrayValue);
    for (const LivePort& p : ports) {
        Json::Value v;
        v["listenAddr"] = p.listenAddr;
        v["listenPort"] = Json::Int(PortNumberOf(p.listenPort));
        v["ip"] = p.ip;
        v["country"] = p.country;
        v["state"] = p.listening ? "listening" : "stopped";
        v["connections"] = Json::UInt64(p.engine.connections);
        v["open"] = Json::UInt64(p.engine.open);
        v["refused"] = Json::UInt64(p.engine.refused);
        v["bytesUp"] = Json::UInt64(p.engine.bytesUp);
        v["bytesDown"] = Json::UInt64(p.engine.bytesDown);
        // Null for untested and failed alike, which keeps both apart from a measured 0 ms.
        v["latencyMs"] = p.latency && p.latency->ok ? Json::Value(Json::Int64(p.latency->ms)) : Json::Value();
        // The latency test's failure when it failed last, else the relay's last upstream failure.
        v["lastError"] = p.latency && !p.latency->ok ? p.latency->error : p.engine.lastError;
        const HealthRecord health = p.health.value_or(HealthRecord{});
        v["health"] = HealthWord(health.state);
        v["checkedAt"] = health.checkedAtMs > 0 ? Json::Value(Json::Int64(health.checkedAtMs)) : Json::Value();
        v["failures"] = health.failures;
        v["latencyAvgMs"] = health.avgMs >= 0 ? Json::Value(Json::Int64(health.avgMs)) : Json::Value();
        if (!health.lastError.empty()) v["healthError"] = health.lastError;
        data.append(std::move(v));
    }
    for (const LivePool& p : pools) data.append(PoolStatusEntry(p));
    return Json::writeString(Json::StreamWriterBuilder(), root);
}

std::string StatusTable(const std::vector<LivePort>& ports) {
    std::string out;
    char line[512];
    std::snprintf(line, sizeof line, "%-21s %-15s %-16s %-9s %-8s %5s %7s %14s %14s %8s  %s\n", "LISTEN", "PROXY",
                  "COUNTRY", "STATE", "HEALTH", "OPEN", "CONNS", "DOWN", "UP", "LATENCY", "LAST ERROR");
    out += line;
    for (const LivePort& p : ports) {
        const std::string latency = !p.latency ? "-" : p.latency->ok ? std::to_string(p.latency->ms) + "ms" : "failed";
        // One column for three sources: a failed latency test comes first, then the health check's
        // error, then the relay's. StatusJson keeps the health error in a field of its own.
        const std::string error = p.latency && !p.latency->ok ? p.latency->error
                                  : p.health && !p.health->lastError.empty() ? p.health->lastError
                                                                              : p.engine.lastError;
        std::snprintf(line, sizeof line, "%-21s %-15s %-16s %-9s %-8s %5llu %7llu %14llu %14llu %8s  %s\n",
                      (p.listenAddr + ":" + p.listenPort).c_str(), p.ip.c_str(), p.country.c_str(),
                      p.listening ? "listening" : "stopped", HealthWord(p.health ? p.health->state : Health::kUnknown),
                      (unsigned long long)p.engine.open,
                      (unsigned long long)p.engine.connections, (unsigned long long)p.engine.bytesDown,
                      (unsigned long long)p.engine.bytesUp, latency.c_str(), error.c_str());
        out += line;
    }
    return out;
}

}  // namespace tarvel::forwarding
