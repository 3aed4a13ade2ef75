#include "core/operation_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace tarvel::core {
namespace {

using namespace std::chrono_literals;

// No operation waits behind another: the first one only ends once the second has run.
TEST(OperationExecutor, OperationsRunSideBySide) {
    COperationExecutor executor;
    std::promise<void> secondRan;
    std::shared_future<void> ran = secondRan.get_future().share();
    std::atomic<bool> firstSawIt{false};
    ASSERT_TRUE(executor.Start([&](std::stop_token) { firstSawIt = ran.wait_for(10s) == std::future_status::ready; }));
    ASSERT_TRUE(executor.Start([&](std::stop_token) { secondRan.set_value(); }));
    executor.Join();
    EXPECT_TRUE(firstSawIt);
}

// Stop reaches every running operation, also one an operation started; Join returns only when all
// have ended, and nothing starts any more.
TEST(OperationExecutor, StopReachesRunningOperationsAndJoinWaitsForAll) {
    COperationExecutor executor;
    std::atomic<int> ended{0};
    std::promise<void> childStarted;
    auto untilStopped = [&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        ++ended;
    };
    ASSERT_TRUE(executor.Start([&](std::stop_token stop) {
        executor.Start(untilStopped);
        childStarted.set_value();
        untilStopped(stop);
    }));
    ASSERT_EQ(childStarted.get_future().wait_for(10s), std::future_status::ready);
    executor.Stop();
    EXPECT_TRUE(executor.Stopped());
    executor.Join();
    EXPECT_EQ(ended.load(), 2);
    std::atomic<bool> ran{false};
    EXPECT_FALSE(executor.Start([&](std::stop_token) { ran = true; }));
    executor.Join();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tarvel::core
