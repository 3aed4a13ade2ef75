// A download whose server stops sending gives that file up once 60 s pass without a byte, on the
// update's clock; here a fake one, so the 60 s take no real time.
#include "update/download.h"

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/sockets.h"
#include "support/wait_until.h"

namespace tarvel::update {
namespace {

using namespace std::chrono_literals;

// Records the events of the file; safe to read from the test thread.
class CEventLog final : public IDownLoad {
public:
    void OnDownload(const char*, size_t, DownloadList&, int event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<int> Events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<int> events_;
};

// A loopback server that answers one request with 10 of the 100 bytes it announces, then sends
// nothing more until it goes.
class CStallingServer {
public:
    CStallingServer() {
        listener_ = testing::ListenLoopback(&port_);
        if (listener_ < 0) return;
        thread_ = std::thread([this, finished = done_.get_future()]() mutable {
            const int peer = ::accept(listener_, nullptr, nullptr);
            char request[4096];
            (void)!::recv(peer, request, sizeof request, 0);
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
            (void)!::send(peer, head.data(), head.size(), MSG_NOSIGNAL);
            finished.wait();
            ::close(peer);
        });
    }
    ~CStallingServer() {
        done_.set_value();
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    bool Listening() const { return listener_ >= 0; }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    uint16_t port_ = 0;
    int listener_ = -1;
    std::promise<void> done_;
    std::thread thread_;
};

// One file from the stalling server, downloaded on a fake clock.
class StalledDownload : public ::testing::Test {
protected:
    // Starts the download and waits until its file has started.
    void Start() {
        ASSERT_TRUE(server_.Listening());
        list_.baseUrl = server_.BaseUrl();
        list_.files.push_back({"lib\\tarvel.zip"});
        result_ = std::async(std::launch::async, [this] { return DownloadFiles(list_, log_, &cancel_, clock_); });
        ASSERT_TRUE(testing::WaitUntil([&] { return !log_.Events().empty(); }, 10s));
    }
    // A download a failed check left running is stopped before the server and the clock go.
    void TearDown() override {
        cancel_ = true;
        if (result_.valid()) result_.wait();
    }

    CStallingServer server_;
    tarvel::testing::CFakeClock clock_;
    CEventLog log_;
    DownloadList list_;
    std::atomic<bool> cancel_{false};
    std::future<bool> result_;
};

TEST_F(StalledDownload, AFileThatStopsArrivingIsGivenUpAfterSixtySecondsWithoutAByte) {
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(log_.Events(), std::vector<int>{kFileStarted});
    clock_.Advance(59s);
    // curl looks at the clock about once a second while nothing arrives.
    EXPECT_EQ(result_.wait_for(2500ms), std::future_status::timeout) << "given up before 60 s";
    clock_.Advance(1s);
    ASSERT_EQ(result_.wait_for(10s), std::future_status::ready);
    result_.get();
    EXPECT_EQ(log_.Events(), (std::vector<int>{kFileStarted, kFileReadError}));
    EXPECT_NE(list_.error.find("InternetReadFile error:" + std::to_string(CURLE_OPERATION_TIMEDOUT)), std::string::npos)
        << list_.error;
}

// The owner of an update stops it from another thread: a download that waits for bytes ends
// without the 60 s having passed, as a failure, and no second pass starts.
TEST_F(StalledDownload, AStopFromAnotherThreadEndsIt) {
    ASSERT_NO_FATAL_FAILURE(Start());
    cancel_ = true;
    ASSERT_EQ(result_.wait_for(20s), std::future_status::ready) << "the stop did not end the download";
    EXPECT_FALSE(result_.get());
    const std::vector<int> events = log_.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), kFileStarted);
    EXPECT_EQ(std::count(events.begin(), events.end(), kFileStarted), 1) << "a second pass started";
    EXPECT_EQ(list_.error.find(std::to_string(CURLE_OPERATION_TIMEDOUT)), std::string::npos) << list_.error;
}

}  // namespace
}  // namespace tarvel::update
