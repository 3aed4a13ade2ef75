// The simulator's own upstream proxies and origin page: the listed proxies must carry a client
// to the origin with the whitelist account's credentials and refuse anyone else.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_client.h"

namespace tarvel::sim::testing {
namespace {

// Each test gets its own simulator process, so the upstream counters that a test reads at its end
// hold only its own connections.
class SimUpstream : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // simulator that did not start.
        ASSERT_TRUE(sim_.Start({}, &error)) << error;
    }

    // A raw SOCKS5 exchange: greeting with the given methods, then (when the proxy chose
    // username/password) the credentials. Returns the bytes the proxy answered, in order.
    std::string Socks5Handshake(const std::string& methods, const std::string& user,
                                const std::string& password, int* fd_out = nullptr) {
        const int fd = ConnectLoopback(sim_.Port("socks5"));
        EXPECT_GE(fd, 0);
        // Version 5, the number of methods, then the methods, one byte each: offering 0x00 and
        // 0x02 sends 05 02 00 02. The counts here and in the credentials are single bytes, so no
        // part may exceed 255 bytes.
        std::string greeting = std::string("\x05", 1) + static_cast<char>(methods.size()) + methods;
        send(fd, greeting.data(), greeting.size(), 0);
        std::string answer = ReadAll(fd, 2);
        // Credentials follow only when the proxy picked method 2. After a refusal the answer stays
        // two bytes long, which is how callers tell the two outcomes apart.
        if (answer == std::string("\x05\x02", 2)) {
            // This message has its own version byte, 1, and a length before each text:
            // "tarvel-demo" and "bad" go out as 01 0B, the name, 03, the password.
            const std::string auth = std::string("\x01", 1) + static_cast<char>(user.size()) + user +
                                     static_cast<char>(password.size()) + password;
            send(fd, auth.data(), auth.size(), 0);
            answer += ReadAll(fd, 2);
        }
        // With fd_out the open socket passes to the caller, who must close it; otherwise it is
        // closed here.
        if (fd_out) {
            *fd_out = fd;
        } else {
            close(fd);
        }
        return answer;
    }

    CSimProcess sim_;
};

TEST_F(SimUpstream, Socks5RelaysWithTheWhitelistCredentialsAndRefusesOthers) {
    const std::string origin = "http://" + sim_.Origin() + "/";
    const std::string socks = "socks5h://" + sim_.Socks5();
    // The socks5h scheme leaves resolving the host name to the proxy, and the last argument
    // carries the proxy's user and password.
    const HttpResult good = Fetch(origin, {}, {}, {}, socks, "tarvel-demo:px-demo-5521");
    ASSERT_EQ(good.curl, CURLE_OK) << curl_easy_strerror(good.curl);
    EXPECT_EQ(good.body, "tarvel-sim origin page\n");

    // One wrong half at a time: a bad password for the right user, then a bad user with the right
    // password. No relay is set up, so the failure shows in the curl code and not in an HTTP
    // status.
    EXPECT_NE(Fetch(origin, {}, {}, {}, socks, "tarvel-demo:wrong").curl, CURLE_OK);
    EXPECT_NE(Fetch(origin, {}, {}, {}, socks, "someone:px-demo-5521").curl, CURLE_OK);

    // Byte level: no-authentication only is refused with 0xFF; a wrong password gets status 1.
    EXPECT_EQ(Socks5Handshake(std::string("\x00", 1), "", ""), std::string("\x05\xFF", 2));
    EXPECT_EQ(Socks5Handshake(std::string("\x00\x02", 2), "tarvel-demo", "bad"),
              std::string("\x05\x02\x01\x01", 4));

    // A CONNECT to a closed port is answered with a failure reply, not a hang.
    int fd = -1;
    // The socket is kept because the CONNECT must travel on the connection that has just been
    // authenticated.
    ASSERT_EQ(Socks5Handshake(std::string("\x02", 1), "tarvel-demo", "px-demo-5521", &fd),
              std::string("\x05\x02\x01\x00", 4));
    const int closed_port = tarvel::testing::FreeLoopbackPort();  // nothing listens there now
    const char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(closed_port >> 8),
                            static_cast<char>(closed_port & 0xFF)};
    send(fd, request, sizeof request, 0);
    // Ten bytes is a full SOCKS5 reply with an IPv4 address. Only the second byte, the status,
    // matters here, and zero there would mean success.
    const std::string reply = ReadAll(fd, 10);
    close(fd);
    ASSERT_GE(reply.size(), 2u);
    EXPECT_NE(reply[1], 0);

    const Json::Value upstream = State(sim_)["upstream"];
    // Only the first fetch counts as accepted. The raw connection with the right password passed
    // authentication too, but its target failed, so it shows up in connect_failed instead.
    EXPECT_EQ(upstream["socks5_accepted"].asInt(), 1);
    // Two failed fetches and two refused handshakes make at least four.
    EXPECT_GE(upstream["socks5_refused"].asInt(), 4);
    EXPECT_EQ(upstream["connect_failed"].asInt(), 1);
}

// Covers both ways through an HTTP proxy: the last Fetch argument selects a CONNECT tunnel when
// true and a forwarded request when false.
TEST_F(SimUpstream, HttpUpstreamTunnelsAndForwardsWithBasicAuthorization) {
    const std::string proxy = "http://" + sim_.Http();
    const std::string bytes = "http://" + sim_.Origin() + "/bytes?n=3000000";
    const HttpResult tunnel = Fetch(bytes, {}, {}, {}, proxy, "tarvel-demo:px-demo-5521", true);
    ASSERT_EQ(tunnel.curl, CURLE_OK) << curl_easy_strerror(tunnel.curl);
    EXPECT_EQ(tunnel.body.size(), 3000000u);
    // The origin fills the body with "x", so a byte altered on the way is caught even when the
    // length is right.
    EXPECT_EQ(tunnel.body.find_first_not_of('x'), std::string::npos);

    const HttpResult forwarded = Fetch("http://" + sim_.Origin() + "/", {}, {}, {}, proxy,
                                       "tarvel-demo:px-demo-5521", false);
    EXPECT_EQ(forwarded.body, "tarvel-sim origin page\n");

    // A refused forwarded request still yields a normal HTTP response, so the 407 is readable as
    // the status. A refused CONNECT leaves no tunnel to fetch through, so the next case checks for
    // a curl error instead.
    const HttpResult refused = Fetch(bytes, {}, {}, {}, proxy, "tarvel-demo:nope", false);
    EXPECT_EQ(refused.status, 407);
    const HttpResult refused_tunnel = Fetch(bytes, {}, {}, {}, proxy, {}, true);
    EXPECT_NE(refused_tunnel.curl, CURLE_OK);
}

TEST_F(SimUpstream, ListedProxiesCarryTheClientToTheOrigin) {
    CClient client(sim_, "device-A");
    ASSERT_EQ(CClient::Code(client.SignIn("demo@tarvel.test", "demo1234")), "200");
    const HttpResult whitelist = client.Call("/web_v1/whitelist-account/list", {{"product_type", "25"}});
    // A reference into the response, so whitelist has to outlive it.
    const Json::Value& account = whitelist.json["data"]["list"][0];
    // The account fields arrive encoded and must pass through Dec before they can serve as proxy
    // credentials. The same holds for the ip of a listed proxy below, while its port is a plain
    // number.
    const std::string credentials = Dec(account["username"].asString()) + ":" + Dec(account["password"].asString());

    const HttpResult list = client.Call("/web_v1/user-product/datacenter-isp-ip-list",
                                        {{"country_code", ""}, {"ip", ""}, {"product_type", "25"},
                                         {"size", "2"}, {"status", "1"}});
    // Asserting the count first keeps the loop from passing on an empty list.
    ASSERT_EQ(list.json["data"]["list"].size(), 2u) << list.body;
    for (const Json::Value& proxy : list.json["data"]["list"]) {
        const std::string address = Dec(proxy["ip"].asString()) + ":" + std::to_string(proxy["port"].asInt());
        const HttpResult page = Fetch("http://" + sim_.Origin() + "/", {}, {}, {}, "socks5h://" + address, credentials);
        EXPECT_EQ(page.body, "tarvel-sim origin page\n") << address;
    }
}

// Stands outside the fixture because it needs its own start options: the listed proxies point at
// the HTTP port and the upstream account becomes u with password p.
TEST(SimUpstreamTarget, ListedProxiesCanPointAtTheHttpUpstream) {
    CSimProcess sim;
    std::string error;
    ASSERT_TRUE(sim.Start({"--list-target", "http", "--upstream-user", "u", "--upstream-pass", "p"}, &error))
        << error;
    CClient client(sim, "m");
    ASSERT_EQ(CClient::Code(client.SignIn("demo@tarvel.test", "demo1234")), "200");
    const HttpResult list = client.Call("/web_v1/user-product/datacenter-isp-ip-list", {{"size", "0"}});
    ASSERT_FALSE(list.json["data"]["list"].empty()) << list.body;
    EXPECT_EQ(list.json["data"]["list"][0]["port"].asInt(), sim.Port("http"));
    const std::string proxy = "http://" + sim.Http();
    EXPECT_EQ(Fetch("http://" + sim.Origin() + "/", {}, {}, {}, proxy, "u:p", true).body,
              "tarvel-sim origin page\n");
    // The configured account replaces the default one: the credentials that work in the other
    // tests must fail here.
    EXPECT_EQ(Fetch("http://" + sim.Origin() + "/", {}, {}, {}, proxy, "tarvel-demo:px-demo-5521", true).curl ==
                  CURLE_OK,
              false);
}

}  // namespace
}  // namespace tarvel::sim::testing
