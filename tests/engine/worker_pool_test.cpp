// The engine's threads and their owner: they run while the pool lives, a handler that throws is
// recorded and its thread runs on, and the pool's end stops and joins every thread.
#include <dirent.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/stderr_capture.h"
#include "common/swallowed.h"
#include "worker_pool.h"

namespace tarvel::engine {
namespace {

// The engine's threads of this process, by their name.
size_t Threads() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == kWorkerThreadName) ++n;
        }
        ::closedir(d);
    }
    return n;
}

TEST(EngineWorkers, ShutdownFinishesQueuedWorkAndJoinsEveryThread) {
    const size_t before = Threads();
    ASSERT_EQ(before, 0u);
    std::atomic<int> ran{0};
    {
        CWorkerPool pool(3);
        EXPECT_EQ(Threads(), before + 3);
        for (int i = 0; i < 6; ++i) {
            boost::asio::post(pool.Next(), [&ran] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++ran;
            });
        }
        pool.Shutdown(std::chrono::seconds(5));
        EXPECT_EQ(ran.load(), 6);  // what was queued ran before the threads ended
        EXPECT_EQ(Threads(), before);
        pool.Shutdown(std::chrono::seconds(5));  // once is enough
    }
    EXPECT_EQ(Threads(), before);
}

// Work that never ends (a handler that posts itself again) is stopped once the grace is over: the
// end of the process is not held up by it.
TEST(EngineWorkers, EndlessWorkIsStoppedAfterTheGrace) {
    const size_t before = Threads();
    CWorkerPool pool(2);
    boost::asio::io_context& context = pool.Next();
    std::function<void()> again = [&] { boost::asio::post(context, again); };
    boost::asio::post(context, again);
    pool.Shutdown(std::chrono::milliseconds(100));
    EXPECT_EQ(Threads(), before);
}

TEST(EngineWorkers, AThrowingHandlerIsRecordedAndItsThreadServesOn) {
    CWorkerPool pool(1);
    boost::asio::io_context& context = pool.Next();
    const uint64_t swallowed = common::SwallowedExceptions();
    std::promise<void> after;
    const std::string err = testing::CaptureStderr([&] {
        boost::asio::post(context, [] { throw std::logic_error("handler broke"); });
        boost::asio::post(context, [&after] { after.set_value(); });
        EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    });
    EXPECT_EQ(common::SwallowedExceptions(), swallowed + 1);
    EXPECT_EQ(err, "tarvel: exception in a relay thread's run loop: handler broke\n");
}

}  // namespace
}  // namespace tarvel::engine
