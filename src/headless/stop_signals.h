// SIGINT and SIGTERM for the headless client: the handler only writes the signal number into a
// pipe; a watcher thread reads it and hands it on, so the reaction runs outside signal context.
#pragma once

#include <functional>

namespace tarvel::headless {

// Installs the handlers (once per process) and starts the watcher; onSignal gets the signal
// number, on the watcher thread, for every signal that arrives. False when the pipe or the
// thread could not be made (the signals then keep their default action).
bool WatchStopSignals(std::function<void(int)> onSignal);

}  // namespace tarvel::headless
