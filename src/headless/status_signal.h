// SIGUSR1 in headless mode: writes the table of bound ports (live state) to standard error. The
// handler only writes into a pipe; a watcher thread builds and writes the table.
#pragma once

#include <functional>
#include <string>

namespace tarvel::headless {

// Installs the SIGUSR1 handler (once per process) and starts the watcher, which writes table()
// to standard error for every signal. False when the pipe or the thread could not be made.
bool WatchStatusSignal(std::function<std::string()> table);

}  // namespace tarvel::headless
