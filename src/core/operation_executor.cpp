#include "core/operation_executor.h"

#include <system_error>
#include <utility>

namespace tarvel::core {

COperationExecutor::~COperationExecutor() {
    Stop();
    Join();
}

bool COperationExecutor::Start(Body body) {
    std::lock_guard hold(mutex_);
    if (stop_.stop_requested()) return false;
    ReapEnded();
    Worker& worker = workers_.emplace_back();
    try {
        worker.thread = std::thread([body = std::move(body), stop = stop_.get_token(), ended = worker.ended] {
            body(stop);
            ended->store(true);
        });
    } catch (const std::system_error&) {
        workers_.pop_back();
        return false;
    }
    return true;
}

void COperationExecutor::Stop() { stop_.request_stop(); }

bool COperationExecutor::Stopped() const { return stop_.stop_requested(); }

void COperationExecutor::Join() {
    // Joined outside the lock: an ending operation may still try to start another (refused once
    // stopped, started and then joined here otherwise).
    for (;;) {
        std::list<Worker> workers;
        {
            std::lock_guard hold(mutex_);
            if (workers_.empty()) return;
            workers.swap(workers_);
        }
        for (Worker& worker : workers) worker.thread.join();
    }
}

void COperationExecutor::ReapEnded() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->ended->load()) {
            it->thread.join();  // past its last statement: returns at once
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace tarvel::core
