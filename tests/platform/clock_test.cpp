/*
 * Puts the real clock and the fake one through the same sleep contract: a sleep returns true once
 * its deadline is reached and false when a stop request ends it first. Sleeps that have to block
 * run in std::async threads, which leaves the test thread free to request the stop or advance the
 * fake time.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake_clock.h"

namespace tarvel::common {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, DeadlineInThePastReturnsAtOnceAsReached) {
    std::stop_source stop;
    EXPECT_TRUE(SystemClock().SleepUntil(SystemClock().SteadyNow() - 1s, stop.get_token()));
}

TEST(SystemClock, StopEndsALongSleepAsNotReached) {
    std::stop_source stop;
    // An hour: if the stop did not end the wait, the test would run into its time limit.
    auto sleeper = std::async(std::launch::async, [&] { return SystemClock().SleepFor(1h, stop.get_token()); });
    // Gives the other thread time to enter its sleep. Should the stop come first, the answer must
    // still be false, as no hour has passed.
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
    EXPECT_FALSE(sleeper.get());
}

TEST(FakeClock, SleeperWakesOnlyWhenTimeReachesItsDeadline) {
    testing::CFakeClock clock;
    std::stop_source stop;
    const auto start = clock.SteadyNow();
    const auto wallStart = clock.WallNow();
    auto sleeper = std::async(std::launch::async, [&] { return clock.SleepFor(300s, stop.get_token()); });
    // Without this wait the steps below could run before the other thread has begun to sleep.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(299s);
    EXPECT_EQ(clock.Sleepers(), 1u);  // woken by the advance, found its deadline not yet come
    clock.Advance(1s);
    EXPECT_TRUE(sleeper.get());
    EXPECT_EQ(clock.SteadyNow() - start, 300s);
    EXPECT_EQ(clock.WallNow() - wallStart, 300s);
}

TEST(FakeClock, StopEndsASleepWithoutMovingTime) {
    testing::CFakeClock clock;
    std::stop_source stop;
    const auto start = clock.SteadyNow();
    auto sleeper = std::async(std::launch::async, [&] { return clock.SleepFor(60s, stop.get_token()); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    stop.request_stop();
    EXPECT_FALSE(sleeper.get());
    EXPECT_EQ(clock.SteadyNow(), start);
    EXPECT_EQ(clock.Sleepers(), 0u);
}

}  // namespace
}  // namespace tarvel::common
