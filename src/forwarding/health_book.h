// What the client knows of each upstream proxy's health, keyed on the proxy (address, port, user)
// so that every listener that relays through one proxy shares one record. A record moves from
// unknown to ok on a passing check, to failing on a failed one, and to dead after max_failures
// failures in a row; a passing check brings it back to ok.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "forwarding/latency_probe.h"

namespace tarvel::forwarding {

enum class Health { kUnknown, kOk, kFailing, kDead };
// "unknown", "ok", "failing", "dead".
const char* HealthWord(Health health);

struct UpstreamKey {
    std::string host, port, user;
    auto operator<=>(const UpstreamKey&) const = default;
};

struct HealthRecord {
    Health state = Health::kUnknown;
    int failures = 0;          // failed checks in a row
    int64_t lastMs = -1;       // the last passing check's latency; -1 none yet
    int64_t avgMs = -1;        // smoothed latency of the passing checks; -1 none yet
    int64_t checkedAtMs = 0;   // wall time (ms since 1970) of the last check; 0 none yet
    std::string lastError;     // the last failure in words; "" after a passing check
};

// A record's state moved.
struct HealthChange {
    UpstreamKey key;
    Health from = Health::kUnknown;
    HealthRecord record;  // after the change
};

// The words a failed probe is told with: "proxy unreachable", "proxy refused the credentials",
// "target unreachable through the proxy", "time-out".
const char* FailureWords(ProbeFailure failure);

class CHealthBook {
public:
    // Counts one check's result; the change when the state moved.
    std::optional<HealthChange> Note(const UpstreamKey& key, const LatencyResult& result, int64_t wallMs,
                                     int maxFailures);
    std::optional<HealthRecord> Find(const UpstreamKey& key) const;
    // Forgets every proxy not in keep (no longer bound).
    void Keep(const std::set<UpstreamKey>& keep);

private:
    mutable std::mutex mutex_;
    std::map<UpstreamKey, HealthRecord> records_;
};

}  // namespace tarvel::forwarding
