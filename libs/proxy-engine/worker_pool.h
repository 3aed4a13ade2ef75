// The engine's threads: each runs an io_context of its own, and the pool is their owner. A handler
// that throws is recorded (common/swallowed.h) and its thread runs on. Destroying the pool stops
// and joins every thread.
#pragma once

#include <utility>  // before Asio (Boost 1.74 under C++20)

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tarvel::engine {

// The name of each thread (as ps, top and /proc show it).
inline constexpr char kWorkerThreadName[] = "tarvel-relay";

class CWorkerPool {
public:
    // n threads, none of which takes SIGPIPE.
    explicit CWorkerPool(unsigned n);
    ~CWorkerPool();
    CWorkerPool(const CWorkerPool&) = delete;
    CWorkerPool& operator=(const CWorkerPool&) = delete;

    // The contexts in turn, to spread the listeners over the threads.
    boost::asio::io_context& Next();
    // n different contexts (all of them when n is 0 or more than there are), from the next in turn.
    std::vector<boost::asio::io_context*> Spread(unsigned n);

    // Lets each thread finish the work it still holds, stops one that has not finished within
    // grace where it is (between two handlers), and joins them all. Later calls do nothing.
    void Shutdown(std::chrono::milliseconds grace);

private:
    struct CWorker;
    std::vector<std::unique_ptr<CWorker>> workers_;
    std::atomic<unsigned> next_{0};
};

}  // namespace tarvel::engine
