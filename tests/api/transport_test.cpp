#include "api/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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

}  // namespace
}  // namespace tarvel::api
