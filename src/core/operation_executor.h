// Runs the model's operations: each on a new thread of its own (no operation waits behind another),
// every thread held here until it has been joined. Stop asks every running operation to end (each
// gets the executor's stop token) and refuses new ones; Join waits for all of them.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tarvel::core {

class COperationExecutor {
public:
    using Body = std::function<void(std::stop_token)>;

    COperationExecutor() = default;
    // Stops and joins whatever still runs.
    ~COperationExecutor();
    COperationExecutor(const COperationExecutor&) = delete;
    COperationExecutor& operator=(const COperationExecutor&) = delete;

    // Runs body on a new thread. False when the executor was stopped or the system could not
    // create a thread: body then never runs. Threads that have ended are joined here, so the
    // list holds no more than the operations that run.
    bool Start(Body body);
    // Requests a stop of every running body and refuses every later Start.
    void Stop();
    bool Stopped() const;
    // Waits for every thread started so far. Must not be called from one of them.
    void Join();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    };
    void ReapEnded();  // under mutex_

    mutable std::mutex mutex_;
    std::stop_source stop_;
    std::list<Worker> workers_;
};

}  // namespace tarvel::core
