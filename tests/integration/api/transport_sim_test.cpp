// The transport against the simulated service over real TLS, certificate and host verified.
#include <gtest/gtest.h>

#include <thread>

#include "api/endpoints.h"
#include "api/envelope.h"
#include "api/form_body.h"
#include "api/transport.h"
#include "services/ciphers.h"
#include "sim_fixture.h"

namespace tarvel::api {
namespace {

using TransportSim = testing::CSimFixture;

TEST_F(TransportSim, PostCarriesFourHeadersInOrder) {
    const TransportResult r = PostForm(ApiUrl(path::kVersion), CommonParamsText("dev", "1.0.0.5", ""));
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(AnswerCode(r.text), "200");
    const auto requests = Requests(path::kVersion);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"].asString(), "POST");
    // Names and values exactly as sent, in this order, whatever else the library adds around them.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"cache-control", "no-cache"},
        {"Content-Type", "application/x-www-form-urlencoded"},
        {"format", "JSON_ESCAPED_UNICODE"},
        {"ua-sec", Sim().Api()},
    };
    // Matches the expected headers as a subsequence: next moves on just when the wanted name
    // appears, and others are passed over. If format came before Content-Type, next would be 1 at
    // format, become 2 at Content-Type, then find no further format and end at 2 instead of 4.
    size_t next = 0;
    for (const Json::Value& h : requests[0]["headers"]) {
        if (next < expected.size() && h[0].asString() == expected[next].first) {
            EXPECT_EQ(h[1].asString(), expected[next].second) << expected[next].first;
            ++next;
        }
    }
    EXPECT_EQ(next, expected.size()) << requests[0]["headers"].toStyledString();
}

// An empty body makes PostForm send a GET, with the same format and ua-sec values as a POST.
TEST_F(TransportSim, BodylessCallIsGetWithTheSameHeaders) {
    const TransportResult r = PostForm(ApiUrl(path::kPublicIp), "");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(GetTopField(r.text, "ip").text, "127.0.0.1");
    const auto requests = Requests(path::kPublicIp);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"].asString(), "GET");
    EXPECT_EQ(Header(requests[0], "format"), "JSON_ESCAPED_UNICODE");
    EXPECT_EQ(Header(requests[0], "ua-sec"), Sim().Api());
}

TEST_F(TransportSim, ErrorStatusIsAnAnswerWithItsBody) {
    Json::Value o;
    o["path"] = path::kVersion;
    o["status"] = 500;
    o["body"] = "{}";
    Next(o);
    std::string out;
    // The result tells whether an answer came, not whether its status was good, so a 500 still
    // gives true and its body.
    EXPECT_TRUE(HttpRequest(out, ApiUrl(path::kVersion), "mask=00"));
    EXPECT_EQ(out, "{}");
    o["body"] = "";
    o["status"] = 404;
    Next(o);
    EXPECT_TRUE(HttpRequest(out, ApiUrl(path::kVersion), "mask=00"));
    // out still held "{}" from the first call, so this also shows that an empty body replaces the
    // old text.
    EXPECT_EQ(out, "");
}

TEST_F(TransportSim, AnswerTextIsKeptAsUtf8) {
    Json::Value o;
    o["path"] = path::kVersion;
    o["body"] = "{\"msg\":\"请使用海外环境 ok\"}";
    Next(o);
    const TransportResult r = PostForm(ApiUrl(path::kVersion), "mask=00");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text, "{\"msg\":\"请使用海外环境 ok\"}");
}

TEST_F(TransportSim, CertificateIsVerified) {
    // Without the simulator's CA its certificate is not trusted, so nothing is exchanged.
    ::unsetenv("TARVEL_CA_FILE");
    const TransportResult r = PostForm(ApiUrl(path::kVersion), "mask=00");
    UseSim();
    EXPECT_FALSE(r.ok);
    // rfind with position 0 is a prefix test: what curl adds after the fixed beginning may vary.
    EXPECT_EQ(r.text.rfind("url=" + ApiUrl(path::kVersion) + ", error info=", 0), 0u) << r.text;
    EXPECT_TRUE(Requests(path::kVersion).empty());
}

TEST_F(TransportSim, HostNameIsVerified) {
    // A second simulator on 127.0.0.2: its certificate names localhost and 127.0.0.1 only.
    sim::CSimProcess other;
    std::string error;
    ASSERT_TRUE(other.Start({"--listen", "127.0.0.2"}, &error)) << error;
    ASSERT_EQ(other.Api().rfind("127.0.0.2:", 0), 0u) << other.ReadyLine();
    ::setenv("TARVEL_CA_FILE", other.Ca().c_str(), 1);
    // The second simulator's own CA is trusted at this point, so the name is the one thing that
    // can make the connection fail.
    const std::string wrongHost = "https://" + other.Api() + path::kVersion;
    const TransportResult refused = PostForm(wrongHost, "mask=00");
    UseSim();
    // The name the certificate does hold is accepted.
    const std::string rightHost = "https://localhost:" + std::to_string(Sim().Port("api")) + path::kVersion;
    const TransportResult accepted = PostForm(rightHost, "mask=00");
    EXPECT_FALSE(refused.ok);
    // libcurl uses this code for an untrusted certificate as well as for a wrong name, so the
    // check rests on the right CA being set above.
    EXPECT_EQ(refused.text.rfind("url=" + wrongHost + ", error info=" + curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION), 0), 0u)
        << refused.text;
    EXPECT_TRUE(accepted.ok) << accepted.text;
}

TEST_F(TransportSim, FailureTextNeverCarriesRequestData) {
    // The password goes into the body in encoded form, so this is the form searched for in the
    // failure text.
    const std::string password = services::HexXorEncode("demo1234", services::ServiceKey());
    const std::string body = "email=00&password=" + password + "&type=04&mask=00&access_token=TOKEN0123456789";
    // The service takes the whole request, then drops the connection without an answer.
    Json::Value o;
    o["path"] = path::kLogin;
    o["drop"] = true;
    Next(o);
    const TransportResult dropped = PostForm(ApiUrl(path::kLogin), body);
    ASSERT_FALSE(dropped.ok);
    ASSERT_EQ(Requests(path::kLogin).size(), 1u);  // it did reach the service
    // And a closed port.
    sim::CSimProcess gone;
    std::string error;
    ASSERT_TRUE(gone.Start({}, &error)) << error;
    // The address is taken while the simulator runs; once stopped, it leaves a port that was real
    // a moment ago and now refuses connections.
    const std::string closedUrl = "https://" + gone.Api() + path::kLogin;
    gone.Stop();
    const TransportResult closed = PostForm(closedUrl, body);
    ASSERT_FALSE(closed.ok);
    // The two failures come at different stages, one after the whole body was sent and one before
    // a connection existed, and both must give the same layout without the field names or values.
    for (const auto& [r, url] : {std::make_pair(dropped, ApiUrl(path::kLogin)), std::make_pair(closed, closedUrl)}) {
        EXPECT_EQ(r.text.rfind("url=" + url + ", error info=", 0), 0u) << r.text;
        EXPECT_NE(r.text.find(", data header="), std::string::npos);
        EXPECT_NE(r.text.find(", data debug="), std::string::npos);
        for (const std::string& secret : {password, std::string("TOKEN0123456789"), std::string("access_token"),
                                         std::string("password")}) {
            EXPECT_EQ(r.text.find(secret), std::string::npos) << secret << " in " << r.text;
        }
    }
}

TEST_F(TransportSim, ExchangesOfTwoThreadsNeverOverlap) {
    Json::Value o;
    o["path"] = path::kVersion;
    // Each of the two answers is held for 400 ms, so exchanges that were not kept apart would
    // overlap at the service and raise max_concurrent to 2.
    o["delay_ms"] = 400;
    o["times"] = 2;
    Next(o);
    TransportResult a, b;
    std::thread first([&] { a = PostForm(ApiUrl(path::kVersion), "mask=01"); });
    std::thread second([&] { b = PostForm(ApiUrl(path::kVersion), "mask=02"); });
    first.join();
    second.join();
    EXPECT_TRUE(a.ok) << a.text;
    EXPECT_TRUE(b.ok) << b.text;
    const Json::Value state = State();
    EXPECT_EQ(state["max_concurrent"].asInt(), 1);
    const auto requests = Requests(path::kVersion);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_GE(requests[1]["start_ms"].asInt64(), requests[0]["end_ms"].asInt64());
    // Confirms that the delay was applied; without it the two requests could miss each other by
    // chance.
    EXPECT_GE(requests[0]["end_ms"].asInt64() - requests[0]["start_ms"].asInt64(), 400);
}

}  // namespace
}  // namespace tarvel::api
