// Checks the upstream proxies of the client's listeners on a steady cadence: every proxy once per
// interval, the checks spread evenly over it (never all at once), at most `parallel` in flight.
// Where the proxies come from is up to providers of targets (bound ports today; any listener that
// relays through a proxy can add one). Failures the relay engine meets on real traffic count as
// failed checks as soon as they are seen.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.h"
#include "forwarding/engine_state.h"
#include "forwarding/health_book.h"

namespace tarvel::forwarding {

// config.dat [Health].
struct HealthSettings {
    int intervalS = 60;          // interval_s; 0: no checks
    int parallel = 8;            // checks in flight at most
    int timeoutMs = 5000;        // timeout_ms of one check
    int maxFailures = 3;         // failed checks in a row that make a proxy dead
    std::string target;          // host:port to CONNECT to through the proxy; "": handshake only
    bool failoverDefault = false;  // failover_default: new binds are replaced when dead
};
// Reads [Health] of config.dat in the program folder; values out of range take the defaults.
HealthSettings ReadHealthSettings();

// One proxy to check and the listen ports that relay through it.
struct HealthTarget {
    UpstreamKey key;
    std::string password;
    std::string country;
    std::vector<std::string> ports;
};

class IHealthTargets {
public:
    virtual ~IHealthTargets() = default;
    // The proxies in use now.
    virtual std::vector<HealthTarget> HealthTargets() = 0;
};

class CHealthChecker {
public:
    // A proxy's state moved; ports are the listen ports that use it.
    using ChangeFn = std::function<void(const HealthChange&, const HealthTarget&)>;

    CHealthChecker(HealthSettings settings, common::IClock& clock) : settings_(std::move(settings)), clock_(clock) {}

    void AddTargets(IHealthTargets* provider);
    void OnChange(ChangeFn change) { change_ = std::move(change); }
    const HealthSettings& Settings() const { return settings_; }
    const CHealthBook& Book() const { return book_; }

    // The proxy a listen port relayed through at the last look, and its record; none when the
    // port was not among the targets.
    std::optional<std::pair<UpstreamKey, HealthRecord>> ForPort(const std::string& port) const;

    // Checks until stop: rounds of one interval on the clock. Returns at once when checks are off.
    void Run(std::stop_token stop);
    // Checks one target now, on this thread, and counts the result.
    LatencyResult CheckNow(const HealthTarget& target, std::stop_token stop = {});
    // The engine's listeners as read just now: a listener whose proxy failed on real traffic since
    // the last look counts as a failed check of its proxy.
    void NoteRelayState(const std::map<uint16_t, ListenerState>& listeners);
    // Asks the providers for the proxies in use now (the rounds do it themselves at their start).
    void Refresh() { Gather(); }
    // Until stop: each second reads the engine's listeners with read and counts their relay
    // failures (NoteRelayState); every tenth second asks the providers again first (Refresh). On
    // the machine's clock: a relay failure must be seen without a test's clock moving.
    void WatchRelays(std::stop_token stop, const std::function<std::map<uint16_t, ListenerState>()>& read);
    // Checks counted since the start (passing and failed, relay failures included).
    uint64_t Checks() const;

private:
    std::vector<HealthTarget> Gather();
    void Count(const HealthTarget& target, const LatencyResult& result);

    const HealthSettings settings_;
    common::IClock& clock_;
    CHealthBook book_;
    ChangeFn change_;
    mutable std::mutex mutex_;  // providers_, ports_, seenFailures_, checks_
    std::vector<IHealthTargets*> providers_;
    std::map<std::string, HealthTarget> ports_;          // by listen port, from the last look
    std::map<uint16_t, uint64_t> seenFailures_;          // the engine's failure count per listen port
    uint64_t checks_ = 0;
};

}  // namespace tarvel::forwarding
