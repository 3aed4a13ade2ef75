// Waiting in tests for something another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace tarvel::testing {

// Polls cond every 10 ms until it holds (true) or the limit passes (false).
template <class Cond>
bool WaitUntil(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tarvel::testing
