/*
 * Puts SIGINT and SIGTERM on one watch, so one thread delivers both.
 */
#include "headless/stop_signals.h"

#include <signal.h>

namespace tarvel::headless {

std::unique_ptr<CSignalWatch> WatchStopSignals(std::function<void(int)> onSignal) {
    return CSignalWatch::Start({SIGINT, SIGTERM}, std::move(onSignal));
}

}  // namespace tarvel::headless
