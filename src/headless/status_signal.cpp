/*
 * Prints the status table from the watcher thread, where building strings and using stdio are
 * allowed, unlike in a signal handler.
 */
#include "headless/status_signal.h"

#include <signal.h>

#include <cstdio>

namespace tarvel::headless {

std::unique_ptr<CSignalWatch> WatchStatusSignal(std::function<std::string()> table) {
    return CSignalWatch::Start({SIGUSR1}, [table = std::move(table)](int) {
        const std::string text = table();
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    });
}

}  // namespace tarvel::headless
