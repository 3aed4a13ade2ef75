#include "worker_pool.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "common/swallowed.h"

namespace tarvel::engine {

namespace asio = boost::asio;

struct CWorkerPool::CWorker {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
    std::thread thread;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;

    void Run() {
        for (;;) {
            try {
                context.run();
                break;
            } catch (...) {
                // A handler that threw must not take the relay down with it; it leaves a trace.
                common::RecordSwallowedException("a relay thread's run loop");
            }
        }
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_all();
    }
};

CWorkerPool::CWorkerPool(unsigned n) {
    // The threads inherit this mask: a peer that vanished mid-splice is an error code, not a signal.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    for (unsigned i = 0; i < n; ++i) {
        auto worker = std::make_unique<CWorker>();
        worker->thread = std::thread([w = worker.get()] { w->Run(); });
        pthread_setname_np(worker->thread.native_handle(), kWorkerThreadName);
        workers_.push_back(std::move(worker));
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

CWorkerPool::~CWorkerPool() { Shutdown(std::chrono::milliseconds(0)); }

asio::io_context& CWorkerPool::Next() {
    return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->context;
}

std::vector<asio::io_context*> CWorkerPool::Spread(unsigned n) {
    const size_t size = workers_.size();
    if (n == 0 || n > size) n = unsigned(size);
    const size_t first = next_.fetch_add(n, std::memory_order_relaxed);
    std::vector<asio::io_context*> contexts;
    for (unsigned i = 0; i < n; ++i) contexts.push_back(&workers_[(first + i) % size]->context);
    return contexts;
}

void CWorkerPool::Shutdown(std::chrono::milliseconds grace) {
    for (auto& w : workers_)
        if (w) w->guard.reset();
    const auto until = std::chrono::steady_clock::now() + grace;
    for (auto& w : workers_) {
        if (!w || !w->thread.joinable()) continue;
        std::unique_lock lock(w->mutex);
        if (!w->finished.wait_until(lock, until, [&] { return w->done; })) w->context.stop();
    }
    for (auto& w : workers_) {
        if (!w || !w->thread.joinable()) continue;
        if (w->thread.get_id() == std::this_thread::get_id()) {
            // The process is ending from inside one of our handlers: that thread cannot join
            // itself, nor may its context be destroyed under it. It is let go with its context.
            w->thread.detach();
            (void)w.release();
            continue;
        }
        w->thread.join();
    }
}

}  // namespace tarvel::engine
