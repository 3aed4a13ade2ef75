// Time for code whose waits tests must be able to shorten (the client and the local API library): steady time for deadlines, wall time for
// what is shown or stored, and a sleep that a stop request ends early. Production code takes an
// IClock& (defaulting to SystemClock()); tests hand in a clock they advance themselves.
#pragma once

#include <chrono>
#include <stop_token>

namespace tarvel::common {

class IClock {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~IClock() = default;
    virtual SteadyTime SteadyNow() const = 0;
    virtual WallTime WallNow() const = 0;
    // Blocks until deadline has come on this clock or stop is requested. True when the deadline
    // came, false when the stop ended the wait.
    virtual bool SleepUntil(SteadyTime deadline, std::stop_token stop) = 0;

    template <class Rep, class Period>
    bool SleepFor(std::chrono::duration<Rep, Period> wait, std::stop_token stop) {
        return SleepUntil(SteadyNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait),
                          std::move(stop));
    }
};

// The machine's clocks; one object for the whole process.
IClock& SystemClock();

}  // namespace tarvel::common
