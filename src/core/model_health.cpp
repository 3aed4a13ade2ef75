// The model's health checks: the bound ports' proxies as targets, the checker's rounds on an
// operation thread (on ModelOptions::healthClock), a look at the engine's relay failures every
// second on another, and what a proxy turning dead or working again tells the faces.
#include <optional>

#include "core/model.h"
#include "forwarding/engine_binding.h"
#include "forwarding/health_checker.h"
#include "platform/paths.h"
#include "services/logger.h"

namespace tarvel::core {

namespace {

std::string Field(const std::map<std::string, std::string>& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// Every bound port of the table, by the proxy its relay uses.
class CBoundPortTargets final : public forwarding::IHealthTargets {
public:
    explicit CBoundPortTargets(CModel& model) : model_(model) {}
    std::vector<forwarding::HealthTarget> HealthTargets() override {
        std::vector<forwarding::HealthTarget> all;
        for (const forwarding::PortEntry& e : model_.SnapshotPortTable()) {
            if (e.state != forwarding::kStateUsed || e.bindIp.empty()) continue;
            const auto params = forwarding::EngineFor(e.port)->Params();
            if (Field(params, "ip").empty()) continue;  // no relay of ours there
            forwarding::HealthTarget t;
            t.key = {Field(params, "ip"), Field(params, "port"), Field(params, "username")};
            t.password = Field(params, "password");
            t.country = e.city;
            t.ports = {e.port};
            all.push_back(std::move(t));
        }
        return all;
    }

private:
    CModel& model_;
};

}  // namespace

std::string HealthChangeText(const forwarding::HealthChange& change, const std::string& port,
                             const std::string& country) {
    const std::string proxy = "port " + port + ": proxy " + change.key.host + ":" + change.key.port +
                              (country.empty() ? "" : " (" + country + ")");
    if (change.record.state == forwarding::Health::kDead)
        return proxy + " dead after " + std::to_string(change.record.failures) + " failed checks (" +
               change.record.lastError + ")";
    return proxy + " works again (" + std::to_string(change.record.lastMs) + " ms)";
}

std::optional<forwarding::HealthRecord> CModel::PortHealth(const std::string& port) {
    auto* checker = Health();
    if (!checker) return std::nullopt;
    auto found = checker->ForPort(port);
    if (!found) return std::nullopt;
    return found->second;
}

forwarding::CHealthChecker* CModel::Health() {
    std::lock_guard lock(healthMutex_);
    return health_.get();
}

void CModel::StartHealth() {
    {
        std::lock_guard lock(healthMutex_);
        if (health_) return;
        healthTargets_ = std::make_unique<CBoundPortTargets>(*this);
        health_ = std::make_unique<forwarding::CHealthChecker>(forwarding::ReadHealthSettings(), *options_.healthClock);
        health_->AddTargets(healthTargets_.get());
        health_->OnChange([this](const forwarding::HealthChange& change, const forwarding::HealthTarget& target) {
            OnHealthChange(change, target);
        });
    }
    if (health_->Settings().intervalS <= 0) return;
    forwarding::CHealthChecker* checker = health_.get();
    Launch([checker](std::stop_token stop) { checker->Run(stop); });
    // The relay's failures on real traffic, seen within a second, on the machine's clock: they
    // must not wait for a test's clock to move.
    Launch([this, checker](std::stop_token stop) {
        std::optional<forwarding::CEngineStateReader> engine;
        checker->WatchRelays(stop, [this, checker, &engine] {
            // Loaded once the engine library is there (it is before the first relay starts).
            if (!engine || !engine->Loaded()) engine.emplace(platform::LibraryPath("tarvelProxy"));
            // On the same beat, the pools hear of their members' checks.
            SyncPoolHealth(*checker);
            return engine->ReadAll();
        });
    });
}

void CModel::SyncPoolHealth(const forwarding::CHealthChecker& checker) {
    forwarding::CPools* pools = PoolsIfMade();
    if (!pools) return;
    std::set<std::string> present;
    for (const forwarding::PoolMemberProxy& m : pools->MemberProxies()) {
        const auto record = checker.Book().Find({m.member.ip, m.member.port, m.member.username});
        // Not checked yet: the engine's own view of the member stands.
        if (!record || record->state == forwarding::Health::kUnknown) continue;
        const std::string key = m.poolListen + "#" + std::to_string(m.index) + "#" + m.member.ip + ":" + m.member.port;
        present.insert(key);
        const std::pair<bool, int> word{record->state != forwarding::Health::kDead,
                                        record->avgMs < 0 ? -1 : int(std::min<int64_t>(record->avgMs, INT32_MAX))};
        const auto sent = poolHealthSent_.find(key);
        // Only changes: a word that the proxy is up also ends the engine's own pause of it.
        if (sent != poolHealthSent_.end() && sent->second == word) continue;
        const std::string poolPort = m.poolListen.substr(m.poolListen.rfind(':') + 1);
        if (pools->SetMemberHealth(poolPort, m.index, word.first, word.second)) poolHealthSent_[key] = word;
    }
    std::erase_if(poolHealthSent_, [&](const auto& entry) { return !present.count(entry.first); });
}

void CModel::OnHealthChange(const forwarding::HealthChange& change, const forwarding::HealthTarget& target) {
    const bool dead = change.record.state == forwarding::Health::kDead;
    const bool recovered = change.from == forwarding::Health::kDead && change.record.state == forwarding::Health::kOk;
    if (!dead && !recovered) return;
    for (const std::string& port : target.ports) {
        // A port opted in to failover tells its move (or that it stays) instead.
        if (dead && FailoverOn(port) &&
            Launch([this, port, change, target](std::stop_token stop) { FailOver(port, change, target, stop); }))
            continue;
        Tell(HealthChangeText(change, port, target.country));
    }
}

}  // namespace tarvel::core
