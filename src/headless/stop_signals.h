// SIGINT and SIGTERM for the headless client, handled on a watcher thread (see signal_watch.h).
#pragma once

#include <functional>
#include <memory>

#include "headless/signal_watch.h"

namespace tarvel::headless {

// Starts the watch; onSignal gets the signal number, on the watcher thread, for every signal that
// arrives until the watch ends. Null when it could not start (the signals keep their default
// action).
std::unique_ptr<CSignalWatch> WatchStopSignals(std::function<void(int)> onSignal);

}  // namespace tarvel::headless
