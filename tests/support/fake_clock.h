// A clock that only moves when the test says so. Sleepers wake when Advance passes their deadline
// or their stop is requested; WaitForSleepers lets a test know the code under test has reached its
// wait before it moves time, so no advance is lost to a race.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "common/clock.h"

namespace tarvel::testing {

class CFakeClock final : public common::IClock {
public:
    CFakeClock() : steady_(std::chrono::steady_clock::now()), wall_(std::chrono::system_clock::now()) {}

    SteadyTime SteadyNow() const override {
        std::lock_guard lock(mutex_);
        return steady_;
    }
    WallTime WallNow() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }

    bool SleepUntil(SteadyTime deadline, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        ++sleepers_;
        changed_.notify_all();
        const bool came = changed_.wait(lock, stop, [&] { return steady_ >= deadline; });
        --sleepers_;
        changed_.notify_all();
        return came;
    }

    // Moves both clocks forward and wakes every sleeper whose deadline has come.
    template <class Rep, class Period>
    void Advance(std::chrono::duration<Rep, Period> step) {
        std::lock_guard lock(mutex_);
        steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
        changed_.notify_all();
    }

    // Waits (in real time, up to limit) until at least count threads sleep on this clock.
    bool WaitForSleepers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return sleepers_ >= count; });
    }

    std::size_t Sleepers() const {
        std::lock_guard lock(mutex_);
        return sleepers_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    SteadyTime steady_;
    WallTime wall_;
    std::size_t sleepers_ = 0;
};

}  // namespace tarvel::testing
