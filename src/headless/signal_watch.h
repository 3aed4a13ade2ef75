// Signals handled outside signal context: the handler only writes the signal number into a pipe;
// a watcher thread this object owns reads it and hands it on. The object's end restores the
// signals' default actions and ends and joins the watcher.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tarvel::headless {

class CSignalWatch {
public:
    // Installs the handlers and starts the watcher, which calls onSignal with the number of every
    // signal that arrives. Null when a signal is watched already or the pipe or the thread could
    // not be made (the signals then keep their actions).
    static std::unique_ptr<CSignalWatch> Start(std::vector<int> signals, std::function<void(int)> onSignal);
    ~CSignalWatch();
    CSignalWatch(const CSignalWatch&) = delete;
    CSignalWatch& operator=(const CSignalWatch&) = delete;

private:
    CSignalWatch(std::vector<int> signals, int readEnd, int writeEnd);

    std::vector<int> signals_;
    int readEnd_;
    int writeEnd_;
    std::thread watcher_;
};

}  // namespace tarvel::headless
