// The local API gives up on a caller the client leaves unanswered for 60 s: the caller gets 504 and
// the key is no longer awaited, so the next key reaches the client. Time runs on a fake clock.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "answer_clock.h"
#include "support/fake_clock.h"
#include "support/sockets.h"
#include "support/wait_until.h"

// The server's entry points, compiled into this test.
extern "C" {
int Start(const char* port, int portLen);
int SetJsonData(const char* key, int keyLen, const char* data, int dataLen);
int IsAwaited(const char* key, int keyLen);
int RegisterCallbackHttpServer(int (*)(const char*, const char*, const char*, const char*, const char*, const char*,
                                       const char*));
}

// The server serves on its thread until the process ends; the leak checker's pass at exit stops on
// that thread (sanitizer builds only), so it is left out here.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

using namespace std::chrono_literals;
using tarvel::testing::WaitUntil;

std::mutex g_mutex;
std::vector<std::string> g_countries;  // the country of each request the client was handed

int OnRequest(const char*, const char*, const char* country, const char*, const char*, const char*, const char*) {
    std::lock_guard lock(g_mutex);
    g_countries.emplace_back(country ? country : "");
    return 0;
}

size_t Calls() {
    std::lock_guard lock(g_mutex);
    return g_countries.size();
}

bool Awaited(const std::string& key) { return IsAwaited(key.data(), static_cast<int>(key.size())) == 1; }

std::future<std::string> Request(uint16_t port, const std::string& target) {
    return std::async(std::launch::async, [port, target] {
        return tarvel::testing::ExchangeLoopback(
            port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    });
}

TEST(LocalApiAnswerWait, AnUnansweredCallerGets504AfterSixtySecondsAndTheKeyIsFreed) {
    tarvel::testing::CFakeClock clock;
    tarvel::httpserver::SetAnswerClockForTesting(&clock);
    RegisterCallbackHttpServer(&OnRequest);
    const uint16_t port = tarvel::testing::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    const std::string portText = std::to_string(port);
    std::thread([portText] { Start(portText.data(), static_cast<int>(portText.size())); }).detach();
    ASSERT_TRUE(WaitUntil([&] { return !tarvel::testing::ExchangeLoopback(port, "GET / HTTP/1.1\r\n\r\n").empty(); }));

    auto first = Request(port, "/api/get_ip_list?num=1&code=FR");
    ASSERT_TRUE(WaitUntil([] { return Calls() == 1; }));
    EXPECT_TRUE(Awaited("1|FR"));
    // Half a minute later a second key queues behind the unanswered one.
    clock.Advance(30s);
    auto second = Request(port, "/api/get_ip_list?num=2&code=IT");
    ASSERT_TRUE(WaitUntil([] { return Awaited("2|IT"); }));

    clock.Advance(29s);
    EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(Awaited("1|FR"));
    EXPECT_EQ(Calls(), 1u);

    clock.Advance(1s);
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    const std::string answer = first.get();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 504") << answer;
    EXPECT_NE(answer.find("no answer from the client within 60 seconds"), std::string::npos) << answer;
    EXPECT_FALSE(Awaited("1|FR"));

    // The freed place goes to the queued key, which has waited 30 s of its own 60; a late answer
    // under the given-up key changes nothing.
    ASSERT_TRUE(WaitUntil([] { return Calls() == 2; }));
    {
        std::lock_guard lock(g_mutex);
        EXPECT_EQ(g_countries, (std::vector<std::string>{"FR", "IT"}));
    }
    SetJsonData("1|FR", 4, "late", 4);
    SetJsonData("2|IT", 4, "answered", 8);
    const std::string secondAnswer = second.get();
    EXPECT_EQ(secondAnswer.substr(0, 12), "HTTP/1.1 200") << secondAnswer;
    EXPECT_EQ(secondAnswer.substr(secondAnswer.size() - 8), "answered");
    tarvel::httpserver::SetAnswerClockForTesting(nullptr);
}

}  // namespace
