// Waiting in tests for something another thread or process makes true.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace tarvel::testing {

// Asks cond until it holds (true) or the limit passes (false, after one last look). It asks again
// after 10 ms at first, then less often, up to every 100 ms, so a cheap condition is seen at once
// and a costly one (a log read, a window search) does not keep a core busy.
template <class Cond>
bool WaitUntil(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(100));
    }
    return cond();
}

}  // namespace tarvel::testing
