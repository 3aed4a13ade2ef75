/*
 * Keeps one armed fault behind a mutex and counts matching calls down to the one that fires and
 * disarms it.
 */
#include "pump_faults.h"

#include <mutex>
#include <stdexcept>

namespace tarvel::engine {

namespace pumpfault {

std::atomic<bool> g_armed{false};

namespace {

std::mutex g_mutex;
PumpCall g_call = PumpCall::kRecv;
uint64_t g_left = 0;
int g_error = 0;

}  // namespace

bool Hit(PumpCall call) {
    int error = 0;
    {
        std::lock_guard lock(g_mutex);
        // Armed is read again under the lock, as another thread may have fired or disarmed the
        // fault since the caller's unlocked check. Armed with nth 3, matching calls leave 2, 1,
        // then 0, which fires.
        if (!g_armed.load(std::memory_order_relaxed) || call != g_call || --g_left != 0) return false;
        g_armed.store(false, std::memory_order_relaxed);
        error = g_error;
    }
    if (error == 0) throw std::runtime_error("injected pump failure");
    errno = error;
    return true;
}

}  // namespace pumpfault

void ArmPumpFault(PumpCall call, uint64_t nth, int error) {
    std::lock_guard lock(pumpfault::g_mutex);
    pumpfault::g_call = call;
    pumpfault::g_left = nth == 0 ? 1 : nth;
    pumpfault::g_error = error;
    pumpfault::g_armed.store(true, std::memory_order_relaxed);
}

bool DisarmPumpFault() {
    std::lock_guard lock(pumpfault::g_mutex);
    return pumpfault::g_armed.exchange(false, std::memory_order_relaxed);
}

}  // namespace tarvel::engine
