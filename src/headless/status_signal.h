// SIGUSR1 in headless mode: writes the table of bound ports (live state) to standard error, built
// on a watcher thread (see signal_watch.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "headless/signal_watch.h"

namespace tarvel::headless {

// Starts the watch, which writes table() to standard error for every signal until it ends. Null
// when it could not start.
std::unique_ptr<CSignalWatch> WatchStatusSignal(std::function<std::string()> table);

}  // namespace tarvel::headless
