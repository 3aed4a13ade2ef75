// The health record of a proxy through a run of check results: states, failures in a row, the
// latency figures and the changes reported, and the words each failure is told with.
#include <gtest/gtest.h>

#include "forwarding/health_book.h"

using namespace tarvel::forwarding;

namespace {

LatencyResult Pass(int64_t ms) { return {true, ms, {}, ProbeFailure::kNone}; }
LatencyResult Fail(ProbeFailure failure) { return {false, 0, "x", failure}; }

TEST(HealthBook, MovesThroughItsStatesAndReportsOnlyChanges) {
    struct Step {
        LatencyResult result;
        Health state;
        int failures;
        bool changed;
        int64_t avgMs;
    };
    const Step steps[] = {
        {Pass(80), Health::kOk, 0, true, 80},
        {Pass(160), Health::kOk, 0, false, 90},  // 7/8 of 80 and 1/8 of 160
        {Fail(ProbeFailure::kUnreachable), Health::kFailing, 1, true, 90},
        {Fail(ProbeFailure::kTimeout), Health::kFailing, 2, false, 90},
        {Fail(ProbeFailure::kUnreachable), Health::kDead, 3, true, 90},
        {Fail(ProbeFailure::kUnreachable), Health::kDead, 4, false, 90},
        {Pass(90), Health::kOk, 0, true, 90},
    };
    CHealthBook book;
    const UpstreamKey key{"203.0.113.5", "1080", "user"};
    int64_t now = 1000;
    for (const Step& step : steps) {
        const auto change = book.Note(key, step.result, ++now, 3);
        const HealthRecord r = book.Find(key).value();
        EXPECT_EQ(r.state, step.state) << now;
        EXPECT_EQ(r.failures, step.failures) << now;
        EXPECT_EQ(r.avgMs, step.avgMs) << now;
        EXPECT_EQ(r.checkedAtMs, now);
        EXPECT_EQ(change.has_value(), step.changed) << now;
        if (change) EXPECT_EQ(change->record.state, step.state);
    }
    // A record of another proxy is its own; Keep forgets the proxies no longer in use.
    EXPECT_FALSE(book.Find({"203.0.113.5", "1080", "other"}));
    book.Keep({});
    EXPECT_FALSE(book.Find(key));
}

TEST(HealthBook, TellsEachFailureInItsOwnWords) {
    const std::pair<ProbeFailure, const char*> cases[] = {
        {ProbeFailure::kUnreachable, "proxy unreachable"},
        {ProbeFailure::kCredentials, "proxy refused the credentials"},
        {ProbeFailure::kTarget, "target unreachable through the proxy"},
        {ProbeFailure::kTimeout, "time-out"},
    };
    for (const auto& [failure, words] : cases) {
        CHealthBook book;
        const auto change = book.Note({"h", "1", "u"}, Fail(failure), 1, 1);
        ASSERT_TRUE(change);
        EXPECT_EQ(change->from, Health::kUnknown);
        EXPECT_EQ(change->record.state, Health::kDead);  // max_failures 1
        EXPECT_EQ(change->record.lastError, words);
        EXPECT_STREQ(HealthWord(change->record.state), "dead");
    }
}

}  // namespace
