/*
 * Feeds the health book from two sources: timed probes of each bound proxy, and failures that the
 * running relays report. Run gathers the targets, spreads their probes over an interval and hands
 * them to a small thread pool. WatchRelays reads the listeners about once a second and turns new
 * failures into failed checks. Both end in Count, which updates the book and tells the change
 * callback. The provider list, the port map and the check counter are shared between threads under
 * one mutex, which is released before providers, the book or the callback are called.
 */
#include "forwarding/health_checker.h"

#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "services/ini_file.h"

namespace tarvel::forwarding {

namespace {

// A value out of range is replaced by the fallback, not moved to the nearest limit: an interval of
// 90000 with a limit of 86400 gives the default interval.
int Within(int value, int low, int high, int fallback) { return value < low || value > high ? fallback : value; }

int64_t WallMs(common::IClock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch()).count();
}

// The engine's failure text in the checks' words.
ProbeFailure RelayFailure(const std::string& text) {
    // The first match decides, so a text that names both credentials and a time-out counts as
    // refused credentials. A text with none of these words, even an empty one, counts as
    // unreachable.
    if (text.find("credential") != std::string::npos || text.find("auth") != std::string::npos)
        return ProbeFailure::kCredentials;
    if (text.find("time") != std::string::npos) return ProbeFailure::kTimeout;
    return ProbeFailure::kUnreachable;
}

// A few threads that run checks handed to them; Submit waits while all of them are busy, so no
// more than their number of checks (and sockets) is ever open.
class CCheckPool {
public:
    CCheckPool(int threads, std::stop_token stop) : stop_(std::move(stop)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    }
    // Workers leave only once the queue is empty, so jobs already accepted still run before the
    // join returns.
    ~CCheckPool() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        ready_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    // False when stop came while waiting for a free thread.
    bool Submit(std::function<void()> job) {
        std::unique_lock lock(mutex_);
        // Queued jobs count as well as running ones, because a job just handed over may not have
        // been picked up yet. With 2 threads, one running and one queued job already make Submit
        // wait.
        if (!room_.wait(lock, stop_, [this] { return busy_ + jobs_.size() < threads_.size(); })) return false;
        jobs_.push_back(std::move(job));
        ready_.notify_one();
        return true;
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                // Taking the job and raising busy_ happen under one lock, so the sum that Submit
                // tests never dips in between.
                job = std::move(jobs_.front());
                jobs_.pop_front();
                ++busy_;
            }
            // The job runs without the lock, otherwise the checks would run one at a time.
            job();
            {
                std::lock_guard lock(mutex_);
                --busy_;
            }
            room_.notify_one();
        }
    }

    std::stop_token stop_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable_any room_;
    std::deque<std::function<void()>> jobs_;
    size_t busy_ = 0;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

// Each setting falls back to the default in HealthSettings when it is out of range. An interval of
// 0 is allowed and turns the timed checks off, as Run then returns at once. Failover is on by
// default only for exactly 1.
HealthSettings ReadHealthSettings() {
    const services::CIniFile ini(false, "config.dat");
    HealthSettings s;
    s.intervalS = Within(ini.ReadInt("Health", "interval_s", s.intervalS), 0, 86400, s.intervalS);
    s.parallel = Within(ini.ReadInt("Health", "parallel", s.parallel), 1, 64, s.parallel);
    s.timeoutMs = Within(ini.ReadInt("Health", "timeout_ms", s.timeoutMs), 100, 60000, s.timeoutMs);
    s.maxFailures = Within(ini.ReadInt("Health", "max_failures", s.maxFailures), 1, 100, s.maxFailures);
    s.target = ini.ReadString("Health", "target", "");
    s.failoverDefault = ini.ReadInt("Health", "failover_default", 0) == 1;
    return s;
}

// Only the pointer is kept, so the provider has to outlive the checker's use of it.
void CHealthChecker::AddTargets(IHealthTargets* provider) {
    std::lock_guard lock(mutex_);
    providers_.push_back(provider);
}

std::vector<HealthTarget> CHealthChecker::Gather() {
    std::vector<IHealthTargets*> providers;
    {
        std::lock_guard lock(mutex_);
        // Works on a copy of the list, so that the providers are called without the mutex held.
        providers = providers_;
    }
    // One target per proxy, whichever provider named it; its ports joined.
    std::map<UpstreamKey, HealthTarget> byKey;
    for (IHealthTargets* provider : providers) {
        for (HealthTarget& t : provider->HealthTargets()) {
            // If one provider names a proxy with port 30001 and another names it with 30002, the
            // result is one target with both ports. Its other values come from whichever was named
            // first.
            auto [it, added] = byKey.try_emplace(t.key, t);
            if (!added) it->second.ports.insert(it->second.ports.end(), t.ports.begin(), t.ports.end());
        }
    }
    std::vector<HealthTarget> all;
    std::set<UpstreamKey> keys;
    std::map<std::string, HealthTarget> ports;
    for (auto& [key, target] : byKey) {
        keys.insert(key);
        // The target is copied for each of its ports before the next line moves it away; swapping
        // the two would store emptied targets.
        for (const std::string& port : target.ports) ports[port] = target;
        all.push_back(std::move(target));
    }
    book_.Keep(keys);
    std::lock_guard lock(mutex_);
    ports_ = std::move(ports);
    return all;
}

// No value means that no target uses the port. A port whose proxy has not been checked yet gives a
// default record, in state unknown.
std::optional<std::pair<UpstreamKey, HealthRecord>> CHealthChecker::ForPort(const std::string& port) const {
    UpstreamKey key;
    {
        std::lock_guard lock(mutex_);
        auto it = ports_.find(port);
        if (it == ports_.end()) return std::nullopt;
        key = it->second.key;
    }
    return std::make_pair(key, book_.Find(key).value_or(HealthRecord{}));
}

void CHealthChecker::Count(const HealthTarget& target, const LatencyResult& result) {
    const auto change = book_.Note(target.key, result, WallMs(clock_), settings_.maxFailures);
    {
        std::lock_guard lock(mutex_);
        ++checks_;
    }
    // Called after the mutex is released, so the callback may itself use ForPort or Checks.
    if (change && change_) change_(*change, target);
}

uint64_t CHealthChecker::Checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
}

LatencyResult CHealthChecker::CheckNow(const HealthTarget& target, std::stop_token stop) {
    ProbeRequest request{target.key.host, target.key.port, target.key.user, target.password, {}, 0,
                         std::chrono::milliseconds(settings_.timeoutMs), stop};
    // Splits at the last colon: "host:443" gives "host" and 443. Without a colon, or with nothing
    // before it, the request keeps its empty host and port 0.
    if (const size_t colon = settings_.target.rfind(':'); colon != std::string::npos && colon > 0) {
        request.targetHost = settings_.target.substr(0, colon);
        request.targetPort = uint16_t(std::atoi(settings_.target.c_str() + colon + 1));
    }
    LatencyResult result = ProbeProxy(request);
    if (stop.stop_requested()) return result;  // ended by the stop, not by the proxy: not counted
    Count(target, result);
    return result;
}

// Failures are collected under the mutex and counted after it is released, because Count takes the
// same mutex.
void CHealthChecker::NoteRelayState(const std::map<uint16_t, ListenerState>& listeners) {
    std::vector<std::pair<HealthTarget, ProbeFailure>> failed;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [port, state] : listeners) {
            uint64_t& seen = seenFailures_[port];
            // Only growth since the last look counts, and as one failed check however large: going
            // from 3 to 5 adds one. The seen value also follows a counter that drops, so after a
            // fall from 5 to 0 the next failure is noticed again.
            const bool grew = state.failures > seen;
            seen = state.failures;
            if (!grew || !state.proxyDown) continue;
            auto it = ports_.find(std::to_string(port));
            if (it != ports_.end()) failed.emplace_back(it->second, RelayFailure(state.lastError));
        }
    }
    for (const auto& [target, failure] : failed) {
        LatencyResult result;
        result.failure = failure;
        result.error = FailureWords(failure);
        Count(target, result);
    }
}

void CHealthChecker::WatchRelays(std::stop_token stop,
                                 const std::function<std::map<uint16_t, ListenerState>()>& read) {
    std::mutex mutex;
    std::condition_variable_any wake;
    for (unsigned tick = 0; !stop.stop_requested(); ++tick) {
        // Ticks 0, 10, 20 and so on refresh first, so the first relay reading already comes after
        // a refresh.
        if (tick % 10 == 0) Refresh();
        NoteRelayState(read());
        // The mutex and condition serve only as a sleep that a stop can cut short; the predicate
        // is always false, so nothing else ends the wait early.
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
}

void CHealthChecker::Run(std::stop_token stop) {
    if (settings_.intervalS <= 0) return;
    const auto interval = std::chrono::duration_cast<common::IClock::SteadyTime::duration>(
        std::chrono::seconds(settings_.intervalS));
    // The pool's destructor joins its threads, so Run returns only after the checks it handed out
    // have ended.
    CCheckPool pool(settings_.parallel, stop);
    // Rounds are timed on the steady clock, so a change of the wall clock does not shift them.
    auto roundStart = clock_.SteadyNow();
    while (!stop.stop_requested()) {
        const std::vector<HealthTarget> targets = Gather();
        // Evenly spread: the i-th of n proxies is checked i/n of the way into the round.
        for (size_t i = 0; i < targets.size(); ++i) {
            // With 4 proxies and a 60 s interval the checks fall at 0, 15, 30 and 45 s. With no
            // targets the loop is skipped and there is no division by zero.
            if (!clock_.SleepUntil(roundStart + interval * i / targets.size(), stop)) return;
            // The job holds its own copy of the target, since it may run after this round's list
            // is gone.
            if (!pool.Submit([this, target = targets[i], stop] { CheckNow(target, stop); })) return;
        }
        const auto next = roundStart + interval;
        if (!clock_.SleepUntil(next, stop)) return;
        // A round that fell more than an interval behind starts afresh instead of catching up.
        const auto now = clock_.SteadyNow();
        // With a 60 s interval and the next round due at 60, reaching this point at 75 keeps 60 as
        // the start, so checks already due follow at once. Reaching it at 130 is 70 s late, and
        // the round starts at 130.
        roundStart = now - next >= interval ? now : next;
    }
}

}  // namespace tarvel::forwarding
