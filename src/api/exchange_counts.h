// How the exchanges with the service went, by kind of request and outcome, and when each kind last
// succeeded: process-wide, for the client's metrics. Every endpoint function counts its exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace tarvel::api {

// The outcomes of one exchange.
inline constexpr const char* kOutcomeOk = "ok";            // the service answered and granted it
inline constexpr const char* kOutcomeRefused = "refused";  // an answer came, but not a success
inline constexpr const char* kOutcomeFailed = "failed";    // no answer (network, TLS, time limit, stop)

struct ExchangeCountsSnapshot {
    std::map<std::pair<std::string, std::string>, uint64_t> counts;  // (kind, outcome) -> exchanges
    std::map<std::string, std::chrono::system_clock::time_point> lastSuccess;  // kind -> last "ok"
};

class CExchangeCounts {
public:
    void Add(const std::string& kind, const std::string& outcome);
    ExchangeCountsSnapshot Snapshot() const;

private:
    mutable std::mutex mutex_;
    ExchangeCountsSnapshot counts_;
};

// The process's counts.
CExchangeCounts& ExchangeCounts();

}  // namespace tarvel::api
