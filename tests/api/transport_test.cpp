#include "api/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/sockets.h"

namespace tarvel::api {
namespace {

class TransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    const std::string secretBody_ = "email=41&password=SECRETPASSWORD&mask=00&access_token=SECRETTOKEN";
};

TEST_F(TransportTest, ClosedPortFailsWithUrlFirstAndNoRequestData) {
    uint16_t port = 0;
    int fd = tarvel::testing::ListenLoopback(&port);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/web_v1/user/login";
    ::close(fd);
    std::string out = "previous";
    EXPECT_FALSE(HttpRequest(out, url, secretBody_));
    EXPECT_EQ(out.rfind("url=" + url + ", error info=", 0), 0u) << out;
    EXPECT_NE(out.find(", data header="), std::string::npos);
    EXPECT_NE(out.find(", data debug="), std::string::npos);
    EXPECT_EQ(out.find("SECRET"), std::string::npos) << out;
}

// A peer that takes the request and answers garbage instead of TLS: the failure text still holds
// nothing of what was sent.
TEST_F(TransportTest, FailedHandshakeLeavesNoRequestDataInText) {
    uint16_t port = 0;
    int fd = tarvel::testing::ListenLoopback(&port);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/web_v1/user/info";
    std::thread peer([fd] {
        int c = ::accept(fd, nullptr, nullptr);
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        const char junk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
        (void)::send(c, junk, sizeof junk - 1, MSG_NOSIGNAL);
        ::close(c);
    });
    const TransportResult r = PostForm(url, secretBody_);
    peer.join();
    ::close(fd);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text.rfind("url=" + url + ", error info=", 0), 0u) << r.text;
    EXPECT_EQ(r.text.find("SECRET"), std::string::npos) << r.text;
}

// A time-out names the step that ran out: a peer that never takes the connection (its accept
// queue is full) "did not accept a connection", one that takes it and stays silent "did not
// answer", each with the limit that ended it.
TEST_F(TransportTest, TimeOutsSayWhetherTheConnectionOrTheAnswerNeverCame) {
    SetExchangeTimeLimit(std::chrono::milliseconds(1500));
    uint16_t port = 0;
    const int full = tarvel::testing::ListenLoopback(&port);
    ASSERT_EQ(::listen(full, 0), 0);
    std::vector<int> queued;  // fill the accept queue; nothing accepts them
    for (int i = 0; i < 4; ++i) queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    for (int fd : queued) {
        const sockaddr_in addr = tarvel::testing::LoopbackAddress(port);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const TransportResult never = PostForm("https://127.0.0.1:" + std::to_string(port) + "/web_v1/version", "a=1");
    EXPECT_EQ(never.failure, Failure::kTimeout);
    EXPECT_EQ(DescribeFailure(never, "h"), "the service at h did not accept a connection within 2 s (time-out)");

    uint16_t silentPort = 0;
    const int silent = tarvel::testing::ListenLoopback(&silentPort);
    const TransportResult quiet = PostForm("https://127.0.0.1:" + std::to_string(silentPort) + "/web_v1/version", "a=1");
    EXPECT_EQ(quiet.failure, Failure::kTimeout);
    EXPECT_EQ(DescribeFailure(quiet, "h"), "the service at h did not answer within 2 s (time-out)");

    for (int fd : queued) ::close(fd);
    ::close(full);
    ::close(silent);
    SetExchangeTimeLimit(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace tarvel::api
