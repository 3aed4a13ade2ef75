// Failover of opted-in bound ports: when a port's proxy turns dead, the port moves to another
// proxy of the account's static list in the same country that no port uses and that passes a
// check now. It never asks for new proxies (no IP is spent) and never moves a port that is not
// opted in; every move, and a port that stays because none is free, is told.
#include <json/json.h>

#include "core/model.h"
#include "forwarding/engine_binding.h"
#include "forwarding/port_control.h"
#include "services/logger.h"

namespace tarvel::core {

namespace {

// The static list is asked for again when older than this.
constexpr auto kListFresh = std::chrono::minutes(10);
constexpr auto kListWait = std::chrono::seconds(30);

std::string Field(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

std::string Listed(const std::string& ip, const std::string& code) {
    return ip + (code.empty() ? "" : " (" + code + ")");
}

}  // namespace

void CModel::NoteStaticList() {
    {
        std::lock_guard lock(healthMutex_);
        staticListAt_ = options_.healthClock->SteadyNow();
        ++staticListSeen_;
    }
    staticListCame_.notify_all();
}

std::vector<forwarding::ForwardRecord> CModel::StaticList(std::stop_token stop) {
    uint64_t seen = 0;
    bool fresh = false;
    {
        std::lock_guard lock(healthMutex_);
        seen = staticListSeen_;
        fresh = seen > 0 && options_.healthClock->SteadyNow() - staticListAt_ < kListFresh;
    }
    if (!fresh) {
        Request(RequestKind::kDatacenterList,
                {{"status", "1"}, {"country_code", ""}, {"product_type", "25"}, {"size", "0"}, {"ip", ""}});
        std::unique_lock lock(healthMutex_);
        staticListCame_.wait_for(lock, stop, kListWait, [&] { return staticListSeen_ > seen; });
    }
    return forwarding::ParseNestedForwardRecords(GetValue(RequestKind::kDatacenterList, ValueMode::kWholeText, ""));
}

bool CModel::SetFailover(const std::string& port, bool on) {
    const auto params = forwarding::EngineFor(port)->Params();
    if (!IsBoundPort(port) || Field(params, "ip").empty()) return false;
    std::lock_guard lock(healthMutex_);
    failover_[port] = {Field(params, "ip") + ":" + Field(params, "port"), on};
    return true;
}

bool CModel::FailoverOn(const std::string& port) {
    const auto params = forwarding::EngineFor(port)->Params();
    const std::string proxy = Field(params, "ip") + ":" + Field(params, "port");
    std::lock_guard lock(healthMutex_);
    // A choice made for the proxy the port relays through now; a port bound since takes the default.
    auto it = failover_.find(port);
    if (it != failover_.end() && it->second.proxy == proxy) return it->second.on;
    return health_ && health_->Settings().failoverDefault;
}

void CModel::FailOver(const std::string& port, const forwarding::HealthChange& change,
                      const forwarding::HealthTarget& target, std::stop_token stop) {
    const std::vector<forwarding::ForwardRecord> list = StaticList(stop);
    if (stop.stop_requested()) return;
    const auto oldParams = forwarding::EngineFor(port)->Params();
    // The dead proxy's country as the list names it; the port table's country name otherwise.
    std::string country = target.country, code;
    for (const auto& r : list) {
        if (Field(r, "ip") == change.key.host && Field(r, "port") == change.key.port) {
            country = Field(r, "country_name_en");
            code = Field(r, "country_code");
        }
    }
    const std::string dead = "port " + port + ": proxy " + Listed(change.key.host, code.empty() ? country : code) +
                             " dead after " + std::to_string(change.record.failures) + " checks";
    // Proxies some port relays through now.
    std::set<std::string> used;
    for (const forwarding::HealthTarget& t : healthTargets_->HealthTargets()) used.insert(t.key.host + ":" + t.key.port);
    used.insert(change.key.host + ":" + change.key.port);
    for (const auto& r : list) {
        if (stop.stop_requested()) return;
        if (Field(r, "country_name_en") != country || used.count(Field(r, "ip") + ":" + Field(r, "port"))) continue;
        forwarding::ProbeRequest probe{Field(r, "ip"), Field(r, "port"), change.key.user, target.password, {}, 0,
                                       std::chrono::milliseconds(health_->Settings().timeoutMs), stop};
        if (!forwarding::ProbeProxy(probe).ok) continue;

        // The dead relay ends with its tunnels; the new one listens on the same address and port.
        auto engine = forwarding::EngineFor(port);
        const std::string listenAddr = Field(oldParams, "listenAddr");
        engine->StopRelay();
        const forwarding::TextMap params = {{"ip", Field(r, "ip")},           {"port", Field(r, "port")},
                                            {"username", change.key.user},   {"password", target.password},
                                            {"listenAddr", listenAddr},      {"listenPort", port},
                                            {"country_name_en", country}};
        if (const int result = engine->StartRelay(params); result != 0) {
            engine->StartRelay(oldParams);
            Tell(dead + "; could not move to " + Listed(Field(r, "ip"), Field(r, "country_code")) + ": " +
                 forwarding::RelayFailureText(result));
            return;
        }
        forwarding::ForwardRecord record = r;
        record["listenAddr"] = listenAddr;
        record["listenPort"] = port;
        record["username"] = change.key.user;
        record["password"] = target.password;
        bool replaced = false;
        const vocabulary::Result written = forwards_.Replace(
            UserId(), port, record,
            [this](const forwarding::ListText& json) { StoreResponse(RequestKind::kForwards, json); }, replaced);
        ApplyPortEntry(forwarding::UsedPortEntry(port, Field(r, "ip"), listenAddr, country));
        {
            std::lock_guard lock(healthMutex_);
            failover_[port] = {Field(r, "ip") + ":" + Field(r, "port"), true};
        }
        health_->Refresh();
        Tell(dead + "; now " + Listed(Field(r, "ip"), Field(r, "country_code")));
        if (!written)
            Notice("port " + port + " moved, but its saved forward could not be rewritten: " + written.Error());
        return;
    }
    Tell(dead + "; no other proxy of " + (code.empty() ? country : code) + " is free");
}

forwarding::CPortControl::Answer CModel::ServeFailover(const std::string& query) {
    const std::string port = forwarding::QueryValue(query, "port");
    const std::string on = forwarding::QueryValue(query, "on");
    const long number = forwarding::PortNumberOf(port);
    if (port.empty() || std::to_string(number) != port || number < 1 || number > 65535 || (on != "0" && on != "1"))
        return {400, forwarding::ControlErrorJson(400, "port must be a number from 1 to 65535 and on 1 or 0")};
    if (!SetFailover(port, on == "1")) return {404, forwarding::ControlErrorJson(404, "port " + port + " is not bound")};
    Json::Value root;
    root["port"] = Json::Int(number);
    root["failover"] = on == "1";
    return {200, Json::writeString(Json::StreamWriterBuilder(), root)};
}

}  // namespace tarvel::core
