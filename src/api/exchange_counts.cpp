/*
 * Keeps the process-wide tally of exchanges under one lock; Snapshot returns a copy, so a reader
 * sees the counts and success times of one moment.
 */
#include "api/exchange_counts.h"

namespace tarvel::api {

void CExchangeCounts::Add(const std::string& kind, const std::string& outcome) {
    std::lock_guard hold(mutex_);
    ++counts_.counts[{kind, outcome}];
    if (outcome == kOutcomeOk) counts_.lastSuccess[kind] = std::chrono::system_clock::now();
}

ExchangeCountsSnapshot CExchangeCounts::Snapshot() const {
    std::lock_guard hold(mutex_);
    return counts_;
}

CExchangeCounts& ExchangeCounts() {
    static CExchangeCounts counts;
    return counts;
}

}  // namespace tarvel::api
