// The simulated service's web API, spoken to over real HTTPS with its CA, as the client does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "sim_client.h"

namespace tarvel::sim::testing {
namespace {

// GoogleTest builds a new fixture for each test, so each one gets its own simulator, and quotas,
// sessions and recorded requests do not carry over from one test to the next.
class SimApi : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp keeps the test body from running against a simulator that is
        // not there.
        ASSERT_TRUE(sim_.Start({}, &error)) << error;
    }

    CSimProcess sim_;
};

TEST_F(SimApi, ReadyLineNamesEveryServerAndSignInAnswersEnciphered) {
    for (const char* name : {"api", "control", "origin", "socks5", "http"}) {
        EXPECT_GT(sim_.Port(name), 0) << name << " in " << sim_.ReadyLine();
    }
    EXPECT_EQ(access(sim_.Ca().c_str(), R_OK), 0) << sim_.ReadyLine();

    // Without the simulator's CA the certificate is not trusted.
    const HttpResult untrusted = Fetch("https://" + sim_.Api() + "/web_v1/version", "x=1", "/dev/null");
    // /dev/null holds no certificate, so verification has nothing to build on. The exact curl
    // error is left open; what counts is that the transfer fails.
    EXPECT_NE(untrusted.curl, CURLE_OK);
    // The certificate also names "localhost".
    const HttpResult by_name =
        Fetch("https://localhost:" + std::to_string(sim_.Port("api")) + "/ip/json", {}, sim_.Ca());
    EXPECT_EQ(by_name.curl, CURLE_OK) << curl_easy_strerror(by_name.curl);

    CClient client(sim_, "device-A");
    const HttpResult answer = client.SignIn("demo@tarvel.test", "demo1234");
    ASSERT_EQ(answer.curl, CURLE_OK) << curl_easy_strerror(answer.curl);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(CClient::Code(answer), "200") << answer.body;
    EXPECT_EQ(CClient::Data(answer, "id"), "10086");
    EXPECT_EQ(CClient::Data(answer, "email"), "demo@tarvel.test");
    // The demo account starts with 100; ControlOverridesShapeTheNextAnswers relies on the same
    // figure.
    EXPECT_EQ(CClient::Data(answer, "product_datacenter_isp_ip_count"), "100");
    EXPECT_EQ(client.Token().size(), 40u);
    // The wire form is enciphered: the e-mail does not appear in the answer text.
    EXPECT_EQ(answer.body.find("demo@tarvel.test"), std::string::npos);
    for (const char* member : {"msg", "request_id", "time"}) EXPECT_TRUE(answer.json.isMember(member)) << member;

    // The service saw the sign-in deciphered, with the password kept out of its record.
    const Json::Value state = State(sim_);
    // Requests are listed in order of arrival: the "localhost" fetch is entry 0 and the sign-in
    // entry 1. Reading the state through the control server adds no entry.
    const Json::Value& requests = state["requests"];
    ASSERT_EQ(requests.size(), 2u);  // the untrusted attempt never reached the service
    EXPECT_EQ(requests[0]["path"].asString(), "/ip/json");
    const Json::Value& form = requests[1]["form"];
    EXPECT_EQ(form["email"].asString(), "demo@tarvel.test");
    EXPECT_EQ(form["mask"].asString(), "device-A");
    EXPECT_EQ(form["platform"].asString(), "4");
    EXPECT_EQ(form["type"].asString(), "1");
    EXPECT_EQ(form["password"].asString(), "(hidden)");
    // The state shows the token in plain form, so it can be compared with the one SignIn
    // deciphered and kept.
    EXPECT_EQ(state["sessions"]["demo@tarvel.test"][0]["access_token"].asString(), client.Token());

    // The state can be narrowed to one path and to the requests after a known one.
    std::string text;
    ASSERT_EQ(sim_.Control("GET", "/control/state?path=/web_v1/user/login", {}, &text), 200);
    EXPECT_EQ(ParseJsonText(text)["requests"].size(), 1u);
    const std::string since = "/control/state?since=" + state["last_request_id"].asString();
    ASSERT_EQ(sim_.Control("GET", since, {}, &text), 200);
    // Nothing follows the last known id, although control requests were made in between, so those
    // do not count as requests.
    EXPECT_EQ(ParseJsonText(text)["requests"].size(), 0u);
}

TEST_F(SimApi, EndpointsAnswerInTheShapesTheClientReads) {
    CClient client(sim_, "device-A");
    // The client has no token yet and sends an empty access_token, which must be answered as not
    // signed in.
    EXPECT_EQ(CClient::Code(client.Call("/web_v1/user/info")), "401");  // before sign-in
    ASSERT_EQ(CClient::Code(client.SignIn("demo@tarvel.test", "demo1234")), "200");

    const HttpResult version = client.Call("/web_v1/version");
    EXPECT_EQ(CClient::Data(version, "update_type"), "0");
    EXPECT_EQ(CClient::Data(client.Call("/web_v1/config/index"), "frontend_domain"), "www.tarvel.test");

    const HttpResult countries = client.Call("/web_v1/ip-proxy/get-country");
    // Here "data" is an array and not an object, so CClient::Data cannot read it and the members
    // are deciphered one by one.
    ASSERT_TRUE(countries.json["data"].isArray()) << countries.body;
    EXPECT_EQ(Dec(countries.json["data"][0]["code"].asString()), "US");
    EXPECT_EQ(Dec(countries.json["data"][0]["country"].asString()), "United States");

    // Size "0" asks for no new proxies and only lists what the account already holds, which for GB
    // is one.
    const HttpResult list = client.Call("/web_v1/user-product/datacenter-isp-ip-list",
                                        {{"country_code", "GB"}, {"ip", ""}, {"product_type", "25"},
                                         {"size", "0"}, {"status", "1"}});
    ASSERT_EQ(list.json["data"]["list"].size(), 1u) << list.body;
    const Json::Value& proxy = list.json["data"]["list"][0];
    EXPECT_EQ(Dec(proxy["country_name_en"].asString()), "United Kingdom");
    EXPECT_EQ(Dec(proxy["ip"].asString()), "127.0.0.1");
    // The port and product type are plain JSON numbers, while the texts around them are
    // enciphered. The port must be the one the simulator's own SOCKS5 server got in this run.
    EXPECT_EQ(proxy["port"].asInt(), sim_.Port("socks5"));
    EXPECT_EQ(Dec(proxy["username"].asString()), "tarvel-demo");
    EXPECT_EQ(proxy["product_type"].asInt(), 25);

    const HttpResult whitelist =
        client.Call("/web_v1/whitelist-account/list", {{"product_type", "25"}, {"status", "1"}});
    ASSERT_EQ(whitelist.json["data"]["list"].size(), 1u) << whitelist.body;
    EXPECT_EQ(Dec(whitelist.json["data"]["list"][0]["password"].asString()), "px-demo-5521");

    // Wrong password: a message the login window can show.
    CClient other(sim_, "device-B");
    const HttpResult wrong = other.SignIn("demo@tarvel.test", "nope");
    EXPECT_NE(CClient::Code(wrong), "200");
    // The message is read without Dec: unlike the members of "data", "msg" is sent as plain text.
    EXPECT_EQ(wrong.json["msg"].asString(), "Incorrect email or password");

    // "/ip/json" is a GET without a body; the record shows the method and the headers in order.
    const HttpResult ip = Fetch("https://" + sim_.Api() + "/ip/json", {}, sim_.Ca(),
                                {"cache-control: no-cache", "format: JSON_ESCAPED_UNICODE", "ua-sec: x"});
    EXPECT_EQ(ip.json["ip"].asString(), "127.0.0.1");
    // The two State calls take separate snapshots. The index from one fits the other because no
    // service request is made in between and control requests are not recorded.
    const Json::Value last = State(sim_)["requests"][State(sim_)["requests"].size() - 1];
    EXPECT_EQ(last["method"].asString(), "GET");
    std::vector<std::string> names;
    // Each header is recorded as a name and value pair inside an array, because a JSON object
    // would not keep the order in which they were sent.
    for (const Json::Value& header : last["headers"]) names.push_back(header[0].asString());
    // Gives the position of the first match, or names.size() when the header is missing.
    const auto at = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_LT(at("cache-control"), at("format"));
    EXPECT_LT(at("format"), at("ua-sec"));
    // This bound shows that "ua-sec" was found. Together with the two comparisons above, it proves
    // that the other two were found as well, since their positions are smaller still.
    EXPECT_LT(at("ua-sec"), static_cast<long>(names.size()));
}

TEST_F(SimApi, ListsAndExtractionSpendTheQuotaUntilCode156) {
    CClient client(sim_, "device-A");
    ASSERT_EQ(CClient::Code(client.SignIn("demo@tarvel.test", "demo1234")), "200");
    // Lowers the quota from 100 to 3, so that a few calls are enough to use it up.
    ASSERT_EQ(sim_.Control("POST", "/control/set", R"({"email":"demo@tarvel.test","remaining":3})"), 200);
    const auto list = [&](const std::string& size) {
        return client.Call("/web_v1/user-product/datacenter-isp-ip-list",
                           {{"country_code", "JP"}, {"ip", ""}, {"product_type", "25"},
                            {"size", size}, {"status", "1"}});
    };
    // Asks the service anew on each call, so every check sees the figure the client would be shown
    // at that moment.
    const auto remaining = [&] {
        return CClient::Data(client.Call("/web_v1/user/info"), "product_datacenter_isp_ip_count");
    };

    // A size above zero draws that many new proxies and answers with just those: 3 - 2 leaves 1.
    const HttpResult two = list("2");
    EXPECT_EQ(CClient::Code(two), "200");
    EXPECT_EQ(two.json["data"]["list"].size(), 2u);
    EXPECT_EQ(remaining(), "1");
    EXPECT_EQ(list("0").json["data"]["list"].size(), 3u);  // the demo's JP proxy and the two new ones
    EXPECT_EQ(remaining(), "1");                          // listing spends nothing

    // Two are asked for and one remains. The request is refused as a whole instead of being filled
    // in part, so the remaining one is still there for the extraction below.
    EXPECT_EQ(CClient::Code(list("2")), "156");  // more than remain: nothing handed out
    EXPECT_EQ(remaining(), "1");
    const HttpResult extract =
        client.Post("/web_v1/ip-proxy/user-extract-ip", {{"code", "DE"}, {"db", "1"}, {"id", "1003"}}, true);
    EXPECT_EQ(CClient::Code(extract), "200") << extract.body;
    EXPECT_EQ(CClient::Data(extract, "country_name_en"), "Germany");
    // An extraction costs one, which takes the quota from 1 to 0; the same request again must then
    // be refused.
    EXPECT_EQ(remaining(), "0");
    const HttpResult refused =
        client.Post("/web_v1/ip-proxy/user-extract-ip", {{"code", "DE"}, {"db", "1"}, {"id", "1003"}}, true);
    EXPECT_EQ(CClient::Code(refused), "156");
    EXPECT_FALSE(refused.json["msg"].asString().empty());
    EXPECT_EQ(State(sim_)["remaining"]["demo@tarvel.test"].asInt(), 0);

    // The quota is 0 by now, yet 201 is answered with 10003 and not 156, so the size is checked
    // before the quota. A size that is not a number gets the same code.
    EXPECT_EQ(CClient::Code(list("201")), "10003");
    EXPECT_EQ(CClient::Code(list("x")), "10003");
}

TEST_F(SimApi, SecondSignInFromAnotherMaskEndsTheFirstSession) {
    // The two clients differ only in their mask, which is what the service tells devices apart by.
    CClient first(sim_, "device-A");
    CClient second(sim_, "device-B");
    ASSERT_EQ(CClient::Code(first.SignIn("demo@tarvel.test", "demo1234")), "200");
    EXPECT_EQ(CClient::Code(first.Call("/web_v1/ip-proxy/heartbeat")), "200");
    ASSERT_EQ(CClient::Code(second.SignIn("demo@tarvel.test", "demo1234")), "200");

    const HttpResult ended = first.Call("/web_v1/ip-proxy/heartbeat");
    // A session ended by another device has its own code, distinct from the 401 for a token that
    // is not accepted, so the client can tell the user why it was signed out.
    EXPECT_EQ(CClient::Code(ended), "221");
    EXPECT_FALSE(ended.json["msg"].asString().empty());
    EXPECT_EQ(CClient::Code(second.Call("/web_v1/ip-proxy/heartbeat")), "200");

    // The same device signing in again keeps its earlier session.
    const std::string earlier = second.Token();
    ASSERT_EQ(CClient::Code(second.SignIn("demo@tarvel.test", "demo1234")), "200");
    // Uses the earlier token from a separate client with the same mask, because "second" has
    // already replaced its own token with the newer one.
    CClient again(sim_, "device-B");
    again.SetToken(earlier);
    EXPECT_EQ(CClient::Code(again.Call("/web_v1/ip-proxy/heartbeat")), "200");
    // A token is bound to its mask.
    CClient stolen(sim_, "device-C");
    stolen.SetToken(earlier);
    EXPECT_EQ(CClient::Code(stolen.Call("/web_v1/ip-proxy/heartbeat")), "401");

    ASSERT_EQ(sim_.Control("POST", "/control/set", R"({"refuse_place":true})"), 200);
    // The session itself is still valid here: the sign-out below is accepted with the same token
    // while refuse_place remains set.
    EXPECT_EQ(CClient::Code(second.Call("/web_v1/ip-proxy/heartbeat")), "224");

    // Sign-out ends the session and is counted.
    EXPECT_EQ(CClient::Code(second.Call("/web_v1/user/logout")), "200");
    EXPECT_EQ(CClient::Code(second.Call("/web_v1/user/info")), "401");
    // Only the explicit sign-out counts. The session of "first", ended by the second device, does
    // not add to the number.
    EXPECT_EQ(State(sim_)["logouts"].asInt(), 1);
}

TEST_F(SimApi, ControlOverridesShapeTheNextAnswers) {
    CClient client(sim_, "device-A");
    ASSERT_EQ(CClient::Code(client.SignIn("demo@tarvel.test", "demo1234")), "200");
    const std::string info = "/web_v1/user/info";

    // One override and what the next answer must look like. Each case fills either body or code;
    // the empty one is not checked.
    struct Case {
        const char* name;
        std::string override_json;
        long status;
        std::string body;  // expected exact body; empty: check the code below
        std::string code;
    };
    // The path "*" matches whatever is requested next. The last case changes the HTTP status
    // alone, so the normal answer with code "200" arrives under status 503.
    const std::vector<Case> cases = {
        {"status 500 with a body", R"({"path":"/web_v1/user/info","status":500,"body":"{}"})", 500, "{}", ""},
        {"not JSON", R"({"path":"/web_v1/user/info","body":"<html>busy</html>"})", 200, "<html>busy</html>", ""},
        {"code only", R"({"path":"*","code":"156","msg":"used up"})", 200, "", "156"},
        {"status only keeps the answer", R"({"path":"/web_v1/user/info","status":503})", 503, "", "200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sim_.Control("POST", "/control/next", c.override_json), 200);
        const HttpResult r = client.Call(info);
        // An HTTP status such as 500 is no curl error, because Fetch does not ask curl to fail on
        // it. An error here would mean that the transfer itself broke.
        ASSERT_EQ(r.curl, CURLE_OK) << curl_easy_strerror(r.curl);
        EXPECT_EQ(r.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
        if (!c.code.empty()) {
            EXPECT_EQ(CClient::Code(r), c.code) << r.body;
        }
        // Used once: the next answer is the normal one again.
        EXPECT_EQ(CClient::Code(client.Call(info)), "200");
    }

    // A dropped connection: no answer at all.
    ASSERT_EQ(sim_.Control("POST", "/control/next", R"({"path":"/web_v1/user/info","drop":true})"), 200);
    const HttpResult dropped = client.Call(info);
    EXPECT_NE(dropped.curl, CURLE_OK);
    EXPECT_TRUE(dropped.body.empty());

    // "times" repeats the override; an override with a body has no effect on the quota.
    ASSERT_EQ(sim_.Control("POST", "/control/next",
                           R"({"path":"/web_v1/ip-proxy/user-extract-ip","body":"garbage","times":2})"),
              200);
    // Exactly as many calls as "times" allows, so no override for this path is left over for later
    // steps.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(client.Post("/web_v1/ip-proxy/user-extract-ip", {{"code", "US"}}, true).body, "garbage");
    }
    // Two real extractions would have left 98.
    EXPECT_EQ(State(sim_)["remaining"]["demo@tarvel.test"].asInt(), 100);

    // A delay holds the answer back; two delayed requests at once show as concurrent.
    ASSERT_EQ(sim_.Control("POST", "/control/next", R"({"path":"/web_v1/version","delay_ms":800,"times":2})"), 200);
    // std::launch::async forces a thread for each call. With a deferred launch the calls would run
    // one after the other inside get(), and max_concurrent would stay at 1. Both threads may share
    // the client because Call only reads it.
    auto a = std::async(std::launch::async, [&] { return client.Call("/web_v1/version"); });
    auto b = std::async(std::launch::async, [&] { return client.Call("/web_v1/version"); });
    EXPECT_EQ(CClient::Code(a.get()), "200");
    EXPECT_EQ(CClient::Code(b.get()), "200");
    const Json::Value state = State(sim_);
    EXPECT_EQ(state["max_concurrent"].asInt(), 2);
    const Json::Value& last = state["requests"][state["requests"].size() - 1];
    // Both requests were delayed, so it does not matter which of them was recorded last; either
    // must span at least the 800 ms.
    EXPECT_GE(last["end_ms"].asInt64() - last["start_ms"].asInt64(), 800);
    EXPECT_TRUE(last["overridden"].asBool());

    // Bad control requests are refused with a reason, and reset clears everything.
    std::string body;
    EXPECT_EQ(sim_.Control("POST", "/control/next", R"({"times":0})", &body), 400);
    // The reason must name the member that was wrong.
    EXPECT_NE(body.find("times"), std::string::npos);
    EXPECT_EQ(sim_.Control("POST", "/control/set", R"({"email":"nobody@x","remaining":1})"), 404);
    EXPECT_EQ(sim_.Control("POST", "/control/reset"), 200);
    const Json::Value fresh = State(sim_);
    EXPECT_EQ(fresh["requests"].size(), 0u);
    EXPECT_EQ(fresh["sessions"].size(), 0u);
    // The client still holds its token from before the reset. The service no longer knows it and
    // answers 401, as for a client that never signed in.
    EXPECT_EQ(CClient::Code(client.Call(info)), "401");
}

TEST_F(SimApi, CertificateFolderIsMadeOnceAndTakenAfterwards) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tarvel-sim-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // This subfolder does not exist yet; making it is left to the simulators.
    const std::string dir = std::string(pattern) + "/certs";
    const auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // Two simulators started at once on a fresh folder agree on one set of certificates.
    CSimProcess first;
    CSimProcess second;
    std::string first_error;
    std::string second_error;
    // Each start has its own error string because the two run on different threads. If an
    // assertion below returns early, the future is destroyed before the objects its thread refers
    // to, and its destructor waits for that thread.
    auto started = std::async(std::launch::async, [&] { return first.Start({"--cert-dir", dir}, &first_error); });
    ASSERT_TRUE(second.Start({"--cert-dir", dir}, &second_error)) << second_error;
    ASSERT_TRUE(started.get()) << first_error;
    EXPECT_EQ(first.Ca(), dir + "/ca.pem");
    // Both are checked against the one CA file on disk. Had each made its own set, the file could
    // match only one of them and the other fetch would fail.
    for (const CSimProcess* sim : {&first, &second}) {
        const HttpResult r = Fetch("https://" + sim->Api() + "/ip/json", {}, dir + "/ca.pem");
        EXPECT_EQ(r.curl, CURLE_OK) << curl_easy_strerror(r.curl);
    }
    const std::string ca = read(dir + "/ca.pem");
    ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
    struct stat key_stat {};
    ASSERT_EQ(stat((dir + "/server.key").c_str(), &key_stat), 0);
    // The mask picks the group and other permission bits: 0600 & 077 is 0, while 0644 & 077 would
    // be 044. Only the owner may have access to the private key.
    EXPECT_EQ(key_stat.st_mode & 077, 0u);
    first.Stop();
    second.Stop();

    // A later start takes them as they are.
    CSimProcess third;
    ASSERT_TRUE(third.Start({"--cert-dir", dir}, &first_error)) << first_error;
    // Byte for byte the same CA as before, so clients that already trust it keep working across
    // restarts.
    EXPECT_EQ(read(dir + "/ca.pem"), ca);
    EXPECT_EQ(Fetch("https://" + third.Api() + "/ip/json", {}, third.Ca()).curl, CURLE_OK);
    third.Stop();
    for (const char* name : {"/ca.pem", "/server.pem", "/server.key", "/.lock"}) unlink((dir + name).c_str());
    // rmdir succeeds only on an empty folder, so this also checks that the simulators left nothing
    // but the four files removed above.
    EXPECT_EQ(rmdir(dir.c_str()), 0);
    rmdir(pattern);
}

// A client that sends "Expect: 100-continue" waits for the interim answer before its body.
TEST_F(SimApi, ExpectContinueIsAnsweredBeforeTheBody) {
    // A raw socket lets the test hold the body back until the interim answer has been read.
    const int fd = ConnectLoopback(sim_.Port("control"));
    ASSERT_GE(fd, 0);
    const std::string body = R"({"refuse_place":true})";
    // "Connection: close" makes the server end the connection after its answer, which is what ends
    // the reading loop below.
    const std::string head = "POST /control/set HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                             "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)).rfind("HTTP/1.1 100 Continue", 0), 0u);
    ASSERT_EQ(send(fd, body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
    std::string answer;
    for (ssize_t r; (r = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(r));
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_TRUE(State(sim_)["refuse_place"].asBool());
}

// A test process that dies without stopping its simulator does not leave it running.
TEST(SimProgram, EndsWithTheProcessThatStartedIt) {
    // The pipe carries the simulator's process id from the helper back to the test.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        // Allocated with new and never deleted, so no destructor gets a chance to stop the
        // simulator.
        CSimProcess* sim = new CSimProcess();  // never stopped: the helper just dies
        std::string error;
        // A pid of 0 tells the test that the start failed.
        const pid_t pid = sim->Start({}, &error) ? sim->Pid() : 0;
        (void)!write(fds[1], &pid, sizeof pid);
        // _exit skips exit handlers and static destructors, and keeps the forked copy from running
        // on into the rest of the test program.
        _exit(0);
    }
    // With the test's own write end closed, read returns 0 if the helper dies before writing,
    // instead of waiting forever.
    close(fds[1]);
    pid_t sim_pid = 0;
    ASSERT_EQ(read(fds[0], &sim_pid, sizeof sim_pid), static_cast<ssize_t>(sizeof sim_pid));
    close(fds[0]);
    waitpid(helper, nullptr, 0);
    ASSERT_GT(sim_pid, 0);
    // Reads the first three fields, as in "1234 (name) S". A missing file leaves the stream failed
    // and counts as ended, and so does a zombie that its new parent has not reaped yet.
    const auto running = [sim_pid] {
        std::ifstream stat("/proc/" + std::to_string(sim_pid) + "/stat");
        std::string pid_text, name, state;
        stat >> pid_text >> name >> state;
        return stat && state != "Z" && state != "X";
    };
    // Polls for up to 100 * 50 ms, about 5 seconds, and stops as soon as the process has ended.
    for (int i = 0; i < 100 && running(); ++i) usleep(50 * 1000);
    EXPECT_FALSE(running());
    if (running()) kill(sim_pid, SIGKILL);
}

TEST(SimProgram, RejectsBadOptionsAndAccountFiles) {
    CSimProcess sim;
    std::string error;
    // 70000 is above 65535, the highest port number.
    EXPECT_FALSE(sim.Start({"--api-port", "70000"}, &error));
    EXPECT_FALSE(sim.Start({"--no-such-option"}, &error));
    EXPECT_FALSE(sim.Start({"--accounts", "/nonexistent/accounts.json"}, &error));

    char path[] = "/tmp/tarvel-sim-accounts-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The two adjacent literals join into one JSON text describing a single account with a quota
    // of 2.
    const std::string accounts =
        R"({"accounts":[{"email":"a@b.test","password":"pw-1","id":"7","remaining":2,"proxies":1,)"
        R"("whitelist":[{"username":"u1","password":"p1"}]}]})";
    ASSERT_EQ(write(fd, accounts.data(), accounts.size()), static_cast<ssize_t>(accounts.size()));
    close(fd);
    // The same object that failed to start three times must still be able to start with good
    // options.
    ASSERT_TRUE(sim.Start({"--accounts", path}, &error)) << error;
    CClient client(sim, "m");
    // The account file replaces the built-in accounts instead of adding to them, so the demo
    // sign-in is refused.
    EXPECT_EQ(CClient::Code(client.SignIn("demo@tarvel.test", "demo1234")), "10001");
    const HttpResult signed_in = client.SignIn("a@b.test", "pw-1");
    EXPECT_EQ(CClient::Data(signed_in, "id"), "7");
    EXPECT_EQ(CClient::Data(signed_in, "product_datacenter_isp_ip_count"), "2");
    sim.Stop();
    unlink(path);
}

}  // namespace
}  // namespace tarvel::sim::testing

namespace tarvel::sim::testing {
namespace {

// Binary mode writes the bytes unchanged, which the zip content below depends on.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

TEST(SimUpdate, VersionAnswerAndUpdateFilesOverHttpsAndHttp) {
    char pattern[] = "/tmp/tarvel-sim-update-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string base = pattern;
    // The served folder lies one level below base, which leaves room for a file just outside it.
    const std::string dir = base + "/packages";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/lib").c_str(), 0700), 0);
    WriteFile(dir + "/manifest.xml", "<update><url>u</url></update>");
    // The length is given because the fifth byte is zero: without it the string would end after
    // four bytes and lose the last two.
    WriteFile(dir + "/lib/tarvel.zip", std::string("PK\x03\x04\x00\xff", 6));
    // This file really exists, so a 404 for a path leading to it means the path was refused and
    // not that nothing was found.
    WriteFile(base + "/secret", "outside");

    CSimProcess sim;
    std::string error;
    const std::string ready_file = base + "/ready";
    ASSERT_TRUE(sim.Start({"--update-dir", dir, "--ready-file", ready_file}, &error)) << error;
    // Opened as soon as Start returns, so the simulator must have written the file by then.
    std::ifstream ready(ready_file);
    std::string line;
    std::getline(ready, line);
    EXPECT_EQ(line, sim.ReadyLine());

    CClient client(sim, "m");
    ASSERT_EQ(sim.Control("POST", "/control/set",
                          R"({"update":{"update_type":1,"download_url":"https://x/update/manifest.xml"}})"),
              200);
    const HttpResult version = client.Call("/web_v1/version");
    EXPECT_EQ(CClient::Data(version, "update_type"), "1");
    EXPECT_EQ(CClient::Data(version, "download_url"), "https://x/update/manifest.xml");

    const std::string https = "https://" + sim.Api() + "/update/";
    EXPECT_EQ(Fetch(https + "manifest.xml", {}, sim.Ca()).body, "<update><url>u</url></update>");
    // Backslash-separated names (as the manifest writes them) name the same file.
    EXPECT_EQ(Fetch(https + "lib%5Ctarvel.zip", {}, sim.Ca()).body, std::string("PK\x03\x04\x00\xff", 6));
    std::string body;
    // The origin server offers the same folder over plain HTTP, and the bytes must match those
    // from the HTTPS copy.
    EXPECT_EQ(PlainHttpRequest(sim.Port("origin"), "GET", "/update/lib/tarvel.zip", {}, {}, &body), 200);
    EXPECT_EQ(body, std::string("PK\x03\x04\x00\xff", 6));
    // The third target becomes lib\..\..\secret once decoded; with backslashes taken as
    // separators, that climbs out of the folder. The fourth leaves an absolute path after the
    // prefix, and the last is simply missing. libcurl folds "../" itself, so Fetch could not send
    // the first target as written.
    for (const char* target : {"/update/../secret", "/update/%2E%2E/secret", "/update/lib/..%5C..%5Csecret",
                               "/update//etc/passwd", "/update/missing.zip"}) {
        EXPECT_EQ(PlainHttpRequest(sim.Port("origin"), "GET", target, {}, {}, &body), 404) << target;
    }
    // A test can make the HTTPS copy fail to exercise the plain-HTTP second pass.
    ASSERT_EQ(sim.Control("POST", "/control/next", R"({"path":"/update/manifest.xml","status":404})"), 200);
    EXPECT_EQ(Fetch(https + "manifest.xml", {}, sim.Ca()).status, 404);
    sim.Stop();

    // Files go first and then the folders from the inside out, because rmdir removes only empty
    // ones.
    for (const std::string& path : {dir + "/lib/tarvel.zip", dir + "/manifest.xml", base + "/secret", ready_file}) {
        unlink(path.c_str());
    }
    rmdir((dir + "/lib").c_str());
    rmdir(dir.c_str());
    rmdir(base.c_str());
}

}  // namespace
}  // namespace tarvel::sim::testing
