#include "common/clock.h"

#include <condition_variable>
#include <mutex>

namespace tarvel::common {
namespace {

class CSystemClock final : public IClock {
public:
    SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
    WallTime WallNow() const override { return std::chrono::system_clock::now(); }

    bool SleepUntil(SteadyTime deadline, std::stop_token stop) override {
        // Each sleeper waits on its own condition: the stop token's callback wakes exactly it.
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait_until(lock, stop, deadline, [] { return false; });
        return !stop.stop_requested() && std::chrono::steady_clock::now() >= deadline;
    }
};

}  // namespace

IClock& SystemClock() {
    static CSystemClock clock;
    return clock;
}

}  // namespace tarvel::common
