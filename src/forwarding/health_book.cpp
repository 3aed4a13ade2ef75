/*
 * Turns single check results into a running health state per proxy, and reports a change only when
 * the state moves. Callers feed results in through Note and read copies out through Find, so no
 * reference into the map leaves the lock. Keep drops the proxies no longer wanted, and one that
 * returns later starts again as unknown.
 */
#include "forwarding/health_book.h"

#include <algorithm>

namespace tarvel::forwarding {

const char* HealthWord(Health health) {
    switch (health) {
        case Health::kOk: return "ok";
        case Health::kFailing: return "failing";
        case Health::kDead: return "dead";
        case Health::kUnknown: break;
    }
    return "unknown";
}

const char* FailureWords(ProbeFailure failure) {
    switch (failure) {
        case ProbeFailure::kCredentials: return "proxy refused the credentials";
        case ProbeFailure::kTarget: return "target unreachable through the proxy";
        case ProbeFailure::kTimeout: return "time-out";
        case ProbeFailure::kUnreachable:
        case ProbeFailure::kNone: break;
    }
    return "proxy unreachable";
}

// A proxy seen for the first time gets a fresh record, so its first result always counts as a
// change away from unknown.
std::optional<HealthChange> CHealthBook::Note(const UpstreamKey& key, const LatencyResult& result, int64_t wallMs,
                                              int maxFailures) {
    std::lock_guard lock(mutex_);
    HealthRecord& r = records_[key];
    const Health before = r.state;
    r.checkedAtMs = wallMs;
    if (result.ok) {
        r.failures = 0;
        r.lastError.clear();
        r.lastMs = result.ms;
        // Smoothed as the usual round-trip estimate: 7/8 of the old figure, 1/8 of the new.
        r.avgMs = r.avgMs < 0 ? result.ms : (r.avgMs * 7 + result.ms + 4) / 8;
        r.state = Health::kOk;
    } else {
        ++r.failures;
        r.lastError = FailureWords(result.failure);
        // With maxFailures 3, the first and second failures in a row give failing and the third
        // gives dead. A limit below 1 is treated as 1, which makes the first failure dead at once.
        r.state = r.failures >= std::max(1, maxFailures) ? Health::kDead : Health::kFailing;
    }
    if (r.state == before) return std::nullopt;
    return HealthChange{key, before, r};
}

std::optional<HealthRecord> CHealthBook::Find(const UpstreamKey& key) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(key);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

void CHealthBook::Keep(const std::set<UpstreamKey>& keep) {
    std::lock_guard lock(mutex_);
    std::erase_if(records_, [&keep](const auto& entry) { return !keep.count(entry.first); });
}

}  // namespace tarvel::forwarding
