// The local API library loaded the way the client loads it, serving on a free loopback port.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "forwarding/local_api_binding.h"
#include "forwarding/port_probe.h"
#include "common/stderr_capture.h"
#include "support/wait_until.h"

using tarvel::forwarding::CHttpServerOver;
using tarvel::forwarding::MakeLocalApiRequest;

// The local API library serves on a thread of its own until the process ends; the leak checker's
// pass at exit stops on that thread (sanitizer builds only), so it is left out here.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

struct Response {
    int status = 0;
    std::string headers, body;
};

// Sends one request text and reads the whole answer (the server closes after answering).
Response Exchange(uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Response r;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return r;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    const size_t split = raw.find("\r\n\r\n");
    if (raw.size() < 12 || split == std::string::npos) return r;
    r.status = std::stoi(raw.substr(9, 3));
    r.headers = raw.substr(0, split);
    r.body = raw.substr(split + 4);
    return r;
}

std::string Get(const std::string& target, const std::string& extraHeaders = "Host: 127.0.0.1\r\n") {
    return "GET " + target + " HTTP/1.1\r\n" + extraHeaders + "Connection: close\r\n\r\n";
}

// What the callback saw, for the test thread to wait on.
struct CallbackLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<tarvel::forwarding::LocalApiRequest> calls;

    size_t Count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    tarvel::forwarding::LocalApiRequest WaitFor(size_t index) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() > index; });
        return calls.size() > index ? calls[index] : tarvel::forwarding::LocalApiRequest{};
    }
} g_log;

int OnRequest(const char* a1, const char* a2, const char* a3, const char* a4, const char* a5, const char* a6,
              const char* a7) {
    std::lock_guard lock(g_log.mutex);
    g_log.calls.push_back(MakeLocalApiRequest(a1, a2, a3, a4, a5, a6, a7));
    g_log.changed.notify_all();
    return 0;
}

class LocalApiServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        binding_ = new CHttpServerOver(std::string(TARVEL_BIN_DIR) + "/libhttpServer.so");
        ASSERT_TRUE(binding_->Loaded());
        binding_->RegisterCallback(&OnRequest);
        port_ = tarvel::testing::FindFreeBlock(1);
        binding_->StartServing(std::to_string(port_));
        for (int i = 0; i < 200 && Exchange(port_, Get("/")).status == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    static inline CHttpServerOver* binding_ = nullptr;
    static inline uint16_t port_ = 0;
};

}  // namespace

TEST_F(LocalApiServer, RequestReachesTheCallbackAndWaitsForItsAnswer) {
    // An answer that nobody waits for is not kept for a later request under the same key.
    binding_->SetJsonData("3|US|1.2.*|txt", "stale");
    const size_t before = g_log.Count();
    auto answer = std::async(std::launch::async, [] {
        return Exchange(port_, Get("/api/get_ip_list?num=3&code=US&type=txt&ip=1.2.%2A", "Host: localhost:1\r\n"));
    });
    const auto call = g_log.WaitFor(before);
    EXPECT_EQ(call.key, "3|US|1.2.*|txt");
    EXPECT_EQ(call.params, (std::map<std::string, std::string>{
                               {"status", "1"}, {"country_code", "US"}, {"product_type", "25"}, {"size", "3"}, {"ip", "1.2.*"}}));
    EXPECT_EQ(call.type, "txt");

    binding_->SetJsonData("another key", "not for this request");
    binding_->SetJsonData(call.key, "127.0.0.1:30000\n127.0.0.1:30001\n127.0.0.1:30002\n");
    const Response r = answer.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "127.0.0.1:30000\n127.0.0.1:30001\n127.0.0.1:30002\n");
    EXPECT_NE(r.headers.find("text/plain"), std::string::npos);
}

TEST_F(LocalApiServer, OneKeyAtATimeReachesTheClient) {
    const size_t before = g_log.Count();
    auto first = std::async(std::launch::async, [] { return Exchange(port_, Get("/api/get_ip_list?num=1&code=JP")); });
    const auto firstCall = g_log.WaitFor(before);
    auto same = std::async(std::launch::async, [] { return Exchange(port_, Get("/api/get_ip_list?num=1&code=JP")); });
    auto other = std::async(std::launch::async, [] { return Exchange(port_, Get("/api/get_ip_list?num=2&code=DE")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The second key waits until the first is answered; the repeated key joins the first.
    EXPECT_EQ(g_log.Count(), before + 1);

    binding_->SetJsonData(firstCall.key, R"({"data":[{"listenAddr":"127.0.0.1:30005"}]})");
    const auto otherCall = g_log.WaitFor(before + 1);
    EXPECT_EQ(otherCall.key, "2|DE");
    binding_->SetJsonData(otherCall.key, R"({"data":[{"listenAddr":"127.0.0.1:30006"},{"listenAddr":"127.0.0.1:30007"}]})");

    const Response a = first.get(), b = same.get(), c = other.get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"data":[{"listenAddr":"127.0.0.1:30005"}]})");
    EXPECT_NE(a.headers.find("application/json"), std::string::npos);
    EXPECT_EQ(b.body, a.body);
    EXPECT_EQ(c.body, R"({"data":[{"listenAddr":"127.0.0.1:30006"},{"listenAddr":"127.0.0.1:30007"}]})");
    EXPECT_EQ(g_log.Count(), before + 2);
}

TEST_F(LocalApiServer, BadAndForeignRequestsAreRefusedWithoutACallback) {
    const size_t before = g_log.Count();
    struct Case {
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {Get("/api/get_ip_list?num=0"), 400},
        {Get("/api/get_ip_list?num=201&code=US"), 400},
        {Get("/api/get_ip_list?code=US"), 400},
        {Get("/api/other?num=1"), 404},
        {"POST /api/get_ip_list?num=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405},
        {Get("/api/get_ip_list?num=1", "Host: attacker.example:" + std::to_string(port_) + "\r\n"), 403},
        {Get("/api/get_ip_list?num=1", "Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n"), 403},
        {Get("/api/get_ip_list?num=1", "Host: 127.0.0.1\r\nSec-Fetch-Site: same-site\r\n"), 403},
        // Older browsers send no Sec-Fetch-Site, but say which page asked.
        {Get("/api/get_ip_list?num=1", "Host: 127.0.0.1\r\nOrigin: http://shop.example\r\n"), 403},
        {Get("/api/get_ip_list?num=1", "Host: 127.0.0.1\r\nOrigin: null\r\n"), 403},
        {Get("/api/get_ip_list?num=1", "Host: 127.0.0.1\r\nReferer: http://shop.example/cart\r\n"), 403},
        {Get("/api/get_ip_list?num=1", "Host: 127.0.0.1:" + std::to_string(port_) +
                                           "\r\nReferer: http://127.0.0.1:1/\r\n"), 403},
        // A control byte would cut the key short: refused before the client hears of it.
        {Get("/api/get_ip_list?num=1&code=U%00S"), 400},
        {Get("/api/get_ip_list?num=1&ip=1.2%0d%0a"), 400},
        {"this is not http\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        const Response r = Exchange(port_, c.request);
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_NE(r.body.find("\"code\":" + std::to_string(c.status)), std::string::npos) << r.body;
        EXPECT_NE(r.headers.find("application/json"), std::string::npos);
    }
    EXPECT_EQ(g_log.Count(), before);

    // A link the user typed into the address bar passes.
    auto typed = std::async(std::launch::async, [] {
        return Exchange(port_, Get("/api/get_ip_list?num=4", "Host: 127.0.0.1\r\nSec-Fetch-Site: none\r\n"));
    });
    const auto call = g_log.WaitFor(before);
    EXPECT_EQ(call.key, "4");
    binding_->SetJsonData(call.key, "code=156 quota used up");
    EXPECT_EQ(typed.get().body, "code=156 quota used up");
}

TEST_F(LocalApiServer, AnswersCarryTheClientsStatusAndAGivenUpKeyIsNoLongerAwaited) {
    const size_t before = g_log.Count();
    // A page of the API itself (Referer of its own address) and a NUL request just before: the
    // NUL one is refused at once and does not hold up the next caller.
    EXPECT_EQ(Exchange(port_, Get("/api/get_ip_list?num=2%00")).status, 400);
    const std::string own = "127.0.0.1:" + std::to_string(port_);
    auto answer = std::async(std::launch::async, [&own] {
        return Exchange(port_, Get("/api/get_ip_list?num=2&code=GB", "Host: " + own + "\r\nReferer: http://" + own + "/\r\n"));
    });
    const auto call = g_log.WaitFor(before);
    ASSERT_EQ(call.key, "2|GB");
    EXPECT_TRUE(binding_->IsAwaited(call.key));
    EXPECT_FALSE(binding_->IsAwaited("2|DE"));
    binding_->Answer(call.key, 503, R"({"error":"no relay could start","detail":"the port is in use"})");
    const Response r = answer.get();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"no relay could start","detail":"the port is in use"})");
    EXPECT_NE(r.headers.find("application/json"), std::string::npos);
    // Answered: nobody waits under the key any more.
    tarvel::testing::WaitUntil([&] { return !binding_->IsAwaited(call.key); }, std::chrono::seconds(1));
    EXPECT_FALSE(binding_->IsAwaited(call.key));
}

// The client's callback throws: that exchange ends without an answer, the run loop names the
// exception on standard error and counts it, and the next request is served.
TEST_F(LocalApiServer, AnExceptionInTheRunLoopIsRecordedAndServingGoesOn) {
    void* lib = ::dlopen((std::string(TARVEL_BIN_DIR) + "/libhttpServer.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    const auto count = reinterpret_cast<long long (*)()>(::dlsym(lib, "SwallowedExceptionCount"));
    ASSERT_NE(count, nullptr);
    const long long before = count();
    binding_->RegisterControl([](const char*, const char*, tarvel::forwarding::LocalApiControlAnswer, void*) -> int {
        throw std::runtime_error("the control callback failed");
    });
    const std::string err = tarvel::testing::CaptureStderr([&] {
        EXPECT_EQ(Exchange(port_, Get("/api/status")).status, 0);
        tarvel::testing::WaitUntil([&] { return count() != before; }, std::chrono::seconds(5));
    });
    binding_->RegisterControl(nullptr);
    ::dlclose(lib);
    EXPECT_EQ(count(), before + 1);
    EXPECT_NE(err.find("tarvel: exception in the local API's run loop: the control callback failed\n"), std::string::npos)
        << err;
    EXPECT_EQ(Exchange(port_, Get("/api/status")).status, 503);  // no control callback now: "not ready"
    EXPECT_EQ(Exchange(port_, Get("/api/other")).status, 404);
}

// /metrics is a control path: answered at once through the control callback in the Prometheus
// text format, under the same refusals as every other path; the library counts what it answered.
TEST_F(LocalApiServer, MetricsIsAControlPathUnderTheSameRulesAndAnswersAreCounted) {
    binding_->RegisterControl([](const char* path, const char* query, tarvel::forwarding::LocalApiControlAnswer answer,
                                 void* context) -> int {
        const std::string body = std::string("# seen ") + path + " " + query + "\nup 1\n";
        answer(context, 200, body.data(), int(body.size()));
        return 0;
    });
    const auto before = binding_->RequestCounts();
    const Response r = Exchange(port_, Get("/metrics"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "# seen /metrics \nup 1\n");
    EXPECT_NE(r.headers.find("Content-Type: text/plain; version=0.0.4\r\n"), std::string::npos) << r.headers;

    const std::vector<std::string> refused = {
        "Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n",
        "Host: 127.0.0.1\r\nOrigin: http://shop.example\r\n",
        "Host: 127.0.0.1\r\nReferer: http://shop.example/dashboard\r\n",
        "Host: metrics.attacker.example\r\n",
    };
    for (const auto& headers : refused) EXPECT_EQ(Exchange(port_, Get("/metrics", headers)).status, 403) << headers;
    EXPECT_EQ(Exchange(port_, Get("/metrics/other")).status, 404);
    binding_->RegisterControl(nullptr);

    // Counted by path (one of the API's own, else "other") and status, only what happened here.
    auto counts = binding_->RequestCounts();
    for (const auto& [key, count] : before) counts[key] -= count;
    std::erase_if(counts, [](const auto& entry) { return entry.second == 0; });
    const std::map<std::pair<std::string, int>, uint64_t> expected = {
        {{"/metrics", 200}, 1}, {{"/metrics", 403}, refused.size()}, {{"other", 404}, 1}};
    EXPECT_EQ(counts, expected);
}
