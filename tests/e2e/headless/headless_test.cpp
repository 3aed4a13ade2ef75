// `tarvel --headless` as a server user runs it: the real program copied into a temporary program
// folder beside the relay engine and local API libraries, its own runtime and state folders, the
// simulated service over HTTPS, and curl as the local program. Everything listens on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "forwarding/port_probe.h"
#include "forwarding/saved_forwards.h"
#include "integration/forwarding/session_driver.h"
#include "integration/sim_fixture.h"
#include "platform/process.h"
#include "services/ciphers.h"
#include "support/program_folders.h"
#include "support/prometheus.h"
#include "support/secret_in_logs.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace tarvel;

namespace {

constexpr const char* kEmail = "demo@tarvel.test";
constexpr const char* kPassword = "demo1234";
constexpr const char* kHeartbeatPath = "/web_v1/ip-proxy/heartbeat";
constexpr const char* kLogoutPath = "/web_v1/user/logout";
const std::string kOriginPage = "tarvel-sim origin page\n";

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Curl(const std::string& args) {
    return tarvel::testing::RunCommand("curl -s --max-time 60 " + args + " 2>/dev/null");
}
using tarvel::testing::Lines;

// One run of the program: its pid and its standard error (and output) in a file.
struct ClientRun {
    pid_t pid = -1;
    std::string output;  // path of the file
    std::optional<int> status;
};

class Headless : public tarvel::testing::CSimFixture {
protected:
    void SetUp() override {
        CSimFixture::SetUp();
        root_ = folders_.Root();
        folders_.UseItsUserFolders();
        ::unsetenv("TARVEL_PASSWORD");
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override {
        for (ClientRun& run : runs_) {
            if (run.status) continue;
            ::kill(run.pid, SIGKILL);
            platform::WaitProcess(run.pid, std::chrono::seconds(10));
        }
        ::unsetenv("TARVEL_PASSWORD");
    }

    // Starts the program with args; stdinText (when given) is its standard input, else /dev/null.
    ClientRun& Start(const std::vector<std::string>& args, const std::optional<std::string>& stdinText = {}) {
        ClientRun run;
        run.output = root_ + "/out-" + std::to_string(runs_.size()) + ".txt";
        std::string inPath = "/dev/null";
        if (stdinText) {
            inPath = root_ + "/in-" + std::to_string(runs_.size()) + ".txt";
            std::ofstream(inPath) << *stdinText;
        }
        const int in = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(run.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in, 0);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, out, 2);
        const std::string program = root_ + "/program/tarvel";
        std::vector<std::string> argvText = {program};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&run.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in);
        ::close(out);
        EXPECT_EQ(rc, 0) << "cannot start " << program;
        runs_.push_back(run);
        return runs_.back();
    }

    static std::string Output(const ClientRun& run) { return Slurp(run.output); }

    // The exit status, waiting up to limit (nullopt: still running).
    static std::optional<int> Wait(ClientRun& run, std::chrono::seconds limit = std::chrono::seconds(60)) {
        if (run.status) return run.status;
        int code = -1;
        if (platform::WaitProcess(run.pid, limit, &code)) run.status = code;
        return run.status;
    }

    // Waits until the program's output holds text; false when it ended or the time ran out first.
    static bool WaitForOutput(ClientRun& run, const std::string& text,
                              std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Output(run).find(text) != std::string::npos) return true;
            if (Wait(run, std::chrono::seconds(0))) return Output(run).find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The local API port from the ready line.
    static std::string LocalApiPort(const ClientRun& run) {
        std::smatch match;
        const std::string text = Output(run);
        if (std::regex_search(text, match, std::regex(R"(ready: local API at http://[0-9.]+:([0-9]+)/)"))) {
            return match[1];
        }
        return {};
    }
    static std::string ApiRequest(const std::string& port, const std::string& query) {
        return Curl("'http://127.0.0.1:" + port + "/api/get_ip_list?" + query + "'");
    }
    static std::string ThroughRelay(const std::string& listen) {
        return Curl("-x http://" + listen + " http://" + Sim().Origin() + "/");
    }
    static int Logouts() { return State()["logouts"].asInt(); }

    tarvel::testing::CProgramFolders folders_;
    std::string root_;
    std::deque<ClientRun> runs_;  // references to runs stay valid as more start
};

TEST_F(Headless, SignsInRestoresEarlierForwardsServesTheLocalApiAndSignsOutOnSignals) {
    // First run: the account on the command line, the password on standard input, remembered.
    ClientRun* first = &Start({"--headless", "--email", kEmail, "--remember"}, std::string(kPassword) + "\n");
    ASSERT_TRUE(WaitForOutput(*first, "tarvel: ready:")) << Output(*first);
    EXPECT_NE(Output(*first).find("no saved forwards to restore"), std::string::npos) << Output(*first);
    const std::string apiPort = LocalApiPort(*first);
    ASSERT_FALSE(apiPort.empty()) << Output(*first);

    const std::vector<std::string> bound = Lines(ApiRequest(apiPort, "num=2&type=txt"));
    ASSERT_EQ(bound.size(), 2u) << Output(*first);
    EXPECT_NE(bound[0], bound[1]);
    for (const auto& listen : bound) EXPECT_EQ(ThroughRelay(listen), kOriginPage) << listen;
    EXPECT_TRUE(WaitForOutput(*first, "local API request answered with 2 forwards: " + bound[0] + ", " + bound[1]))
        << Output(*first);

    // The single-instance rule holds for headless copies too.
    ClientRun& second = Start({"--headless"});
    EXPECT_EQ(Wait(second), 5) << Output(second);
    EXPECT_NE(Output(second).find("already running"), std::string::npos) << Output(second);

    ::kill(first->pid, SIGINT);
    EXPECT_EQ(Wait(*first), 0) << Output(*first);
    EXPECT_NE(Output(*first).find("signed out"), std::string::npos) << Output(*first);
    EXPECT_EQ(Logouts(), 1);
    EXPECT_EQ(Output(*first).find(kPassword), std::string::npos) << "the password was printed";

    // Second run: the remembered sign-in, no password given; the two forwards come back.
    ClientRun& again = Start({"--headless"});
    ASSERT_TRUE(WaitForOutput(again, "tarvel: ready:")) << Output(again);
    for (const auto& listen : bound) {
        EXPECT_TRUE(WaitForOutput(again, "restored " + listen + " -> proxy")) << Output(again);
        EXPECT_EQ(ThroughRelay(listen), kOriginPage) << listen;
    }
    EXPECT_NE(Output(again).find("password remembered in user.ini"), std::string::npos) << Output(again);

    // A local API request in the default JSON form gets a new, working port.
    Json::Value answer;
    ASSERT_TRUE(Json::Reader().parse(ApiRequest(LocalApiPort(again), "num=1"), answer)) << Output(again);
    ASSERT_EQ(answer["data"].size(), 1u) << answer.toStyledString();
    const std::string fresh = answer["data"][0]["listenAddr"].asString();
    EXPECT_NE(fresh, bound[0]);
    EXPECT_NE(fresh, bound[1]);
    EXPECT_EQ(ThroughRelay(fresh), kOriginPage) << fresh;

    EXPECT_FALSE(Requests(kHeartbeatPath).empty()) << "no heartbeat";
    ::kill(again.pid, SIGTERM);
    EXPECT_EQ(Wait(again), 0) << Output(again);
    EXPECT_EQ(Logouts(), 2) << "the service saw no sign-out for the second run";
}

// The control paths of the local API and the status table that SIGUSR1 writes.
TEST_F(Headless, ReleasesOnePortOverTheLocalApiAndWritesItsStatusTableOnSigusr1) {
    ClientRun& run = Start({"--headless", "--email", kEmail}, std::string(kPassword) + "\n");
    ASSERT_TRUE(WaitForOutput(run, "tarvel: ready:")) << Output(run);
    const std::string apiPort = LocalApiPort(run);
    const std::vector<std::string> bound = Lines(ApiRequest(apiPort, "num=2&type=txt"));
    ASSERT_EQ(bound.size(), 2u) << Output(run);
    EXPECT_EQ(ThroughRelay(bound[0]), kOriginPage);

    const std::string released = bound[1].substr(bound[1].find(':') + 1);
    Json::Value answer;
    ASSERT_TRUE(Json::Reader().parse(Curl("'http://127.0.0.1:" + apiPort + "/api/release?port=" + released + "'"), answer));
    EXPECT_EQ(std::to_string(answer["released"].asInt()), released);
    EXPECT_TRUE(WaitForOutput(run, "tarvel: released " + bound[1] + " (was proxy ")) << Output(run);
    ASSERT_TRUE(Json::Reader().parse(Curl("'http://127.0.0.1:" + apiPort + "/api/status'"), answer));
    ASSERT_EQ(answer["data"].size(), 1u) << answer.toStyledString();
    EXPECT_EQ(answer["data"][0]["listenAddr"].asString() + ":" + std::to_string(answer["data"][0]["listenPort"].asInt()),
              bound[0]);
    EXPECT_GE(answer["data"][0]["bytesDown"].asUInt64(), std::string(kOriginPage).size());

    ::kill(run.pid, SIGUSR1);
    ASSERT_TRUE(WaitForOutput(run, "LAST ERROR\n")) << Output(run);
    ASSERT_TRUE(WaitForOutput(run, bound[0] + " ")) << Output(run);
    const std::string table = Output(run).substr(Output(run).find("LISTEN "));
    EXPECT_NE(table.find(" listening "), std::string::npos) << table;
    EXPECT_EQ(table.find(bound[1] + " "), std::string::npos) << table;
    EXPECT_FALSE(Wait(run, std::chrono::seconds(0))) << "SIGUSR1 ended the program";

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(Wait(run), 0) << Output(run);
}

// A pool over two bound ports from the local API: served, in the SIGUSR1 table with its members,
// and started again by the next run of the same account.
TEST_F(Headless, APoolMadeOverTheLocalApiIsInTheStatusTableAndComesBackAtTheNextRun) {
    ClientRun& run = Start({"--headless", "--email", kEmail}, std::string(kPassword) + "\n");
    ASSERT_TRUE(WaitForOutput(run, "tarvel: ready:")) << Output(run);
    const std::string apiPort = LocalApiPort(run);
    const std::vector<std::string> bound = Lines(ApiRequest(apiPort, "num=2&type=txt"));
    ASSERT_EQ(bound.size(), 2u) << Output(run);
    std::string ports;
    for (const auto& listen : bound) ports += (ports.empty() ? "" : ",") + listen.substr(listen.find(':') + 1);
    Json::Value made;
    ASSERT_TRUE(Json::Reader().parse(
        Curl("'http://127.0.0.1:" + apiPort + "/api/pool/create?ports=" + ports + "&strategy=ha'"), made));
    const std::string pool = made["listenAddr"].asString();
    ASSERT_FALSE(pool.empty()) << made.toStyledString() << Output(run);
    EXPECT_EQ(ThroughRelay(pool), kOriginPage);
    EXPECT_TRUE(WaitForOutput(run, "tarvel: pool " + pool + " made over 2 proxies (ha)")) << Output(run);

    ::kill(run.pid, SIGUSR1);
    ASSERT_TRUE(WaitForOutput(run, "REFUSED\n")) << Output(run);
    ASSERT_TRUE(WaitForOutput(run, "port " + bound[1].substr(bound[1].find(':') + 1) + " ")) << Output(run);
    const std::string table = Output(run).substr(Output(run).find("POOL "));
    EXPECT_NE(table.find(pool + " "), std::string::npos) << table;
    EXPECT_NE(table.find(" ha "), std::string::npos) << table;
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(Wait(run), 0) << Output(run);

    ClientRun& again = Start({"--headless", "--email", kEmail}, std::string(kPassword) + "\n");
    ASSERT_TRUE(WaitForOutput(again, "tarvel: restored pool " + pool + " (ha) over 2 proxies")) << Output(again);
    EXPECT_EQ(ThroughRelay(pool), kOriginPage);
    ::kill(again.pid, SIGTERM);
    EXPECT_EQ(Wait(again), 0) << Output(again);
}

// A whitelist request that fails still leaves a ready line, with a line that the proxy account is
// missing; the local API answers 503 meanwhile, and once the request asked again succeeds it serves.
TEST_F(Headless, ReadyWhileTheProxyAccountIsMissingThenServesOnceItArrives) {
    Json::Value failing;
    failing["path"] = "/web_v1/whitelist-account/list";
    failing["status"] = 500;
    failing["body"] = "down";
    failing["times"] = 1;
    Next(failing);
    ::setenv("TARVEL_PASSWORD", kPassword, 1);
    ClientRun& run = Start({"--headless", "--email", kEmail});
    ASSERT_TRUE(WaitForOutput(run, "tarvel: ready:")) << Output(run);
    EXPECT_TRUE(WaitForOutput(run, "tarvel: the proxy account is still missing")) << Output(run);
    ASSERT_TRUE(WaitForOutput(run, "tarvel: proxy account tarvel-demo received")) << Output(run);
    const std::vector<std::string> bound = Lines(ApiRequest(LocalApiPort(run), "num=1&type=txt"));
    ASSERT_EQ(bound.size(), 1u) << Output(run);
    EXPECT_EQ(ThroughRelay(bound[0]), kOriginPage);
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(Wait(run), 0) << Output(run);
}

TEST_F(Headless, RefusalsEndWithTheReasonAndTheirStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* environmentPassword;
        std::optional<std::string> stdinText;
        const char* apiHost;  // nullptr: the simulator
        int status;
        const char* text;
    };
    const Case cases[] = {
        {"wrong password from the environment", {"--headless", "--email", kEmail}, "wrong-pass-1", {}, nullptr, 1,
         "sign-in refused: Incorrect email or password (code 10001)"},
        {"wrong password on standard input", {"--headless", "--email=demo@tarvel.test"}, nullptr,
         std::string("wrong-pass-2\n"), nullptr, 1, "sign-in refused: Incorrect email or password"},
        {"unknown account", {"--headless", "--email", "nobody@tarvel.test"}, "demo1234", {}, nullptr, 1,
         "Incorrect email or password"},
        {"no remembered sign-in", {"--headless"}, nullptr, {}, nullptr, 2, "no remembered sign-in in user.ini"},
        {"no password anywhere", {"--headless", "--email", kEmail}, nullptr, {}, nullptr, 2, "no password for"},
        {"service unreachable", {"--headless", "--email", kEmail}, "demo1234", {}, "127.0.0.1:1", 1,
         "sign-in failed: the service at 127.0.0.1:1 refused the connection"},
        {"no service address", {"--headless", "--email", kEmail}, "demo1234", {}, "", 2,
         "no service address: this build names no API host; set TARVEL_API_HOST"},
        {"password on the command line", {"--headless", "--password", "x"}, nullptr, {}, nullptr, 2,
         "not taken from the command line"},
        {"account without headless", {"--email", kEmail}, nullptr, {}, nullptr, 2, "go with --headless"},
        {"stray word", {"--headless", "update"}, nullptr, {}, nullptr, 2, "takes no arguments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.environmentPassword) {
            ::setenv("TARVEL_PASSWORD", c.environmentPassword, 1);
        } else {
            ::unsetenv("TARVEL_PASSWORD");
        }
        if (c.apiHost && *c.apiHost) ::setenv("TARVEL_API_HOST", c.apiHost, 1);
        if (c.apiHost && !*c.apiHost) ::unsetenv("TARVEL_API_HOST");
        ClientRun& run = Start(c.args, c.stdinText);
        EXPECT_EQ(Wait(run), c.status) << Output(run);
        EXPECT_NE(Output(run).find(c.text), std::string::npos) << Output(run);
        EXPECT_EQ(Output(run).find("wrong-pass"), std::string::npos) << "the password was printed";
        UseSim();
    }
    EXPECT_EQ(Logouts(), 0);
}

// A saved forward whose port another program holds is named with its reason; refused and served
// local API requests at the same time leave no proxy password in the log, plain or enciphered.
TEST_F(Headless, HeldPortIsNamedAndTheLogHoldsNoProxyPassword) {
    // Inside the default range (30000 and 1500 ports): a saved port beyond it is not restarted.
    const uint16_t port = tarvel::testing::FindFreeBlock(1, 30000, 31500);
    tarvel::testing::CHeldSocket other(SOCK_STREAM, port);
    ASSERT_TRUE(other.Ok());
    const std::string upstream = Sim().Socks5();
    const forwarding::ForwardRecord saved = {{"ip", upstream.substr(0, upstream.find(':'))},
                                             {"port", upstream.substr(upstream.find(':') + 1)},
                                             {"listenAddr", "127.0.0.1"}, {"listenPort", std::to_string(port)},
                                             {"username", "tarvel-demo"}, {"password", "px-demo-5521"}};
    ASSERT_TRUE(forwarding::WriteForwardsFile(root_ + "/program/" + forwarding::ForwardsFileName("10086"),
                                              forwarding::WriteForwardRecords({saved})));
    ::setenv("TARVEL_PASSWORD", kPassword, 1);
    ClientRun& run = Start({"--headless", "--email", kEmail});
    ASSERT_TRUE(WaitForOutput(run, "tarvel: ready:")) << Output(run);
    EXPECT_TRUE(WaitForOutput(run, "saved forward 127.0.0.1:" + std::to_string(port) + " -> proxy " + upstream +
                                       " not restored: the port is in use by another program"))
        << Output(run);

    Json::Value refuse;
    refuse["path"] = "/web_v1/user-product/datacenter-isp-ip-list";
    refuse["code"] = "156";
    refuse["times"] = 2;
    Next(refuse);
    const std::string apiPort = LocalApiPort(run);
    std::vector<std::thread> callers;
    std::vector<std::string> answers(4);
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&, i] { answers[i] = ApiRequest(apiPort, "num=" + std::to_string(i + 1) + "&type=txt"); });
    }
    for (auto& caller : callers) caller.join();
    int refused = 0;
    for (const auto& answer : answers) refused += answer.find("\"156\"") != std::string::npos;
    EXPECT_EQ(refused, 2) << Output(run);
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(Wait(run), 0) << Output(run);

    const std::string enciphered = services::HexXorEncode("px-demo-5521", services::ServiceKey());
    EXPECT_GT(tarvel::testing::ExpectSecretInNoFile(root_ + "/program/log", "px-demo-5521"), 0u);
    EXPECT_EQ(Output(run).find(enciphered), std::string::npos);
}

// Every request a headless run makes fails in each way after answers that held the proxy password
// (the proxy accounts, a served list): the log folder holds that password nowhere, plain or
// enciphered with the built-in key, and each failure says what it was.
TEST_F(Headless, FailedRequestsLeaveNoProxyPasswordInTheLog) {
    ::setenv("TARVEL_PASSWORD", kPassword, 1);
    ClientRun& run = Start({"--headless", "--email", kEmail});
    ASSERT_TRUE(WaitForOutput(run, "tarvel: ready:")) << Output(run);
    const std::string apiPort = LocalApiPort(run);
    ASSERT_EQ(Lines(ApiRequest(apiPort, "num=1&type=txt")).size(), 1u) << Output(run);

    // The list fails refused, unreadable, then dropped; so does the account information that
    // follows a served list.
    Json::Value refused, unreadable, dropped;
    refused["code"] = "503";
    refused["msg"] = "resting";
    unreadable["status"] = 502;
    unreadable["body"] = "<html>bad gateway</html>";
    dropped["drop"] = true;
    for (Json::Value failure : {refused, unreadable, dropped}) {
        failure["path"] = "/web_v1/user-product/datacenter-isp-ip-list";
        Next(failure);
        ApiRequest(apiPort, "num=1&type=txt");
        failure["path"] = "/web_v1/user/info";
        Next(failure);
        EXPECT_EQ(Lines(ApiRequest(apiPort, "num=1&type=txt")).size(), 1u) << Output(run);
    }
    EXPECT_TRUE(WaitForOutput(run, "local API request refused by the service: resting (code 503)")) << Output(run);
    EXPECT_TRUE(WaitForOutput(run, "local API request failed: the service answered HTTP 502")) << Output(run);
    EXPECT_TRUE(WaitForOutput(run, "account information not received: resting (code 503)")) << Output(run);
    EXPECT_TRUE(WaitForOutput(run, "closed the connection without an answer")) << Output(run);
    // The sign-out is answered with garbage: not confirmed.
    Json::Value garbage;
    garbage["path"] = kLogoutPath;
    garbage["body"] = "not json";
    Next(garbage);
    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(Wait(run), 0) << Output(run);
    EXPECT_EQ(Output(run).find("signed out\n"), std::string::npos) << Output(run);
    EXPECT_NE(Output(run).find("the sign-out could not be confirmed"), std::string::npos) << Output(run);

    const std::string enciphered = services::HexXorEncode("px-demo-5521", services::ServiceKey());
    EXPECT_GT(tarvel::testing::ExpectSecretInNoFile(root_ + "/program/log", "px-demo-5521"), 0u);
    EXPECT_EQ(Output(run).find("px-demo-5521"), std::string::npos);
    EXPECT_EQ(Output(run).find(enciphered), std::string::npos);
}

TEST_F(Headless, HeartbeatEndsTheSessionWithItsMessage) {
    struct Case {
        const char* code;
        int status;
        const char* message;
    };
    for (const Case& c : {Case{"221", 3, "Your account has been signed in on another device"},
                          Case{"224", 4, "Please use in overseas environment"}}) {
        SCOPED_TRACE(c.code);
        Json::Value beat;
        beat["path"] = kHeartbeatPath;
        beat["code"] = c.code;
        beat["msg"] = c.message;
        Next(beat);  // the first beat goes out as soon as the sign-in is done
        ::setenv("TARVEL_PASSWORD", kPassword, 1);
        ClientRun& run = Start({"--headless", "--email", kEmail});
        EXPECT_EQ(Wait(run), c.status) << Output(run);
        EXPECT_NE(Output(run).find(std::string("the service ended the session (") + c.code + "): " + c.message),
                  std::string::npos)
            << Output(run);
        // It ends instead of restarting: no other copy signed in after it.
        EXPECT_EQ(State()["sessions"][kEmail].size(), 1u) << State().toStyledString();
        ASSERT_TRUE(Control("POST", "/control/reset")["ok"].asBool());
    }
}

// The service restarts and forgets the session: the headless client meets it at its next request,
// says so, and signs in again with the password user.ini remembers; a try that gets no answer is
// followed by the next one 5 s later. The relay serves before, during and after.
TEST_F(Headless, SignsInAgainAfterTheServiceRestarted) {
    // A simulator whose certificate authority outlives its restart; the suite's own comes back after.
    const std::vector<std::string> args = {"--cert-dir", root_ + "/certs"};
    fs::create_directories(root_ + "/certs");
    Sim().Stop();
    StartSim(args);
    ASSERT_TRUE(Sim().Running());
    struct SuiteSim {
        ~SuiteSim() {
            Sim().Stop();
            StartSim();
        }
    } comesBack;

    ClientRun& run = Start({"--headless", "--email", kEmail, "--remember"}, std::string(kPassword) + "\n");
    ASSERT_TRUE(WaitForOutput(run, "tarvel: ready:")) << Output(run);
    const std::string apiPort = LocalApiPort(run);
    const std::vector<std::string> bound = Lines(ApiRequest(apiPort, "num=1&type=txt"));
    ASSERT_EQ(bound.size(), 1u) << Output(run);
    EXPECT_EQ(ThroughRelay(bound[0]), kOriginPage);

    ASSERT_NO_FATAL_FAILURE(RestartOnSamePorts(args));
    Json::Value unanswered;
    unanswered["path"] = "/web_v1/user/login";
    unanswered["drop"] = true;
    Next(unanswered);  // the first sign-in again gets no answer
    // The next request meets the forgotten session; its caller hears the refusal.
    EXPECT_NE(ApiRequest(apiPort, "num=1&type=txt").find("Your sign-in has expired"), std::string::npos) << Output(run);
    ASSERT_TRUE(WaitForOutput(run, "tarvel: the service no longer accepts the session (401): Your sign-in has expired, "
                                   "please sign in again; the relays keep running; signing in again"))
        << Output(run);
    EXPECT_EQ(ThroughRelay(bound[0]), kOriginPage) << "the relay stopped with the session";
    ASSERT_TRUE(WaitForOutput(run, "tarvel: next sign-in attempt in 5 s")) << Output(run);
    ASSERT_TRUE(WaitForOutput(run, "restored " + bound[0] + " -> proxy")) << Output(run);

    const std::string out = Output(run);
    const std::string again = "tarvel: signing in again as " + std::string(kEmail) + " (password remembered in user.ini)";
    const size_t first = out.find(again);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("tarvel: signing in again failed: ", first), std::string::npos) << out;
    EXPECT_NE(out.find(again, first + again.size()), std::string::npos) << "no second try\n" << out;
    EXPECT_NE(out.find("tarvel: signed in as " + std::string(kEmail), first), std::string::npos) << out;
    EXPECT_EQ(Requests("/web_v1/user/login").size(), 2u);
    EXPECT_EQ(ThroughRelay(bound[0]), kOriginPage);
    const std::vector<std::string> fresh = Lines(ApiRequest(apiPort, "num=1&type=txt"));
    ASSERT_EQ(fresh.size(), 1u) << Output(run);
    EXPECT_EQ(ThroughRelay(fresh[0]), kOriginPage);
    EXPECT_EQ(Output(run).find(kPassword), std::string::npos) << "the password was printed";

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(Wait(run), 0) << Output(run);
}

// Without a password to sign in again with (given on standard input, not remembered), the run ends
// with the reason instead of sitting signed out.
TEST_F(Headless, WithoutAPasswordToSignInAgainTheRunEnds) {
    ClientRun& run = Start({"--headless", "--email", kEmail}, std::string(kPassword) + "\n");
    ASSERT_TRUE(WaitForOutput(run, "tarvel: ready:")) << Output(run);
    ASSERT_TRUE(Control("POST", "/control/reset")["ok"].asBool());  // the service forgets the session
    ApiRequest(LocalApiPort(run), "num=1&type=txt");
    EXPECT_EQ(Wait(run), 1) << Output(run);
    EXPECT_NE(Output(run).find("tarvel: cannot sign in again as " + std::string(kEmail) +
                               ": no password is remembered in user.ini or set in TARVEL_PASSWORD"),
              std::string::npos)
        << Output(run);
}

TEST_F(Headless, StopDoesNotWaitForAnUnansweredSignOut) {
    ::setenv("TARVEL_PASSWORD", kPassword, 1);
    ClientRun& run = Start({"--headless", "--email", kEmail});
    ASSERT_TRUE(WaitForOutput(run, "tarvel: ready:")) << Output(run);
    Json::Value slow;
    slow["path"] = kLogoutPath;
    slow["delay_ms"] = 120000;
    Next(slow);
    ::kill(run.pid, SIGTERM);
    // Well before the service would answer, the program has given up waiting and ended.
    EXPECT_EQ(Wait(run, std::chrono::seconds(30)), 0) << Output(run);
    EXPECT_NE(Output(run).find("did not confirm the sign-out"), std::string::npos) << Output(run);
}

TEST_F(Headless, HelpAndVersionInBothModes) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"--headless", "--help"}, {"--version"}, {"--headless", "--version"}}) {
        ClientRun& run = Start(args);
        EXPECT_EQ(Wait(run), 0) << Output(run);
        const std::string text = Output(run);
        if (args.back() == "--version") {
            EXPECT_EQ(text, "tarvel 1.0.0.5\n");
        } else {
            EXPECT_EQ(text.rfind("Usage: tarvel", 0), 0u) << text;
            EXPECT_NE(text.find("--headless"), std::string::npos);
            EXPECT_NE(text.find("TARVEL_PASSWORD"), std::string::npos);
        }
    }
}

// A server's Prometheus, for real: it scrapes the client's /metrics every second while known
// traffic goes through two ports, and its query API gives back the bytes each port carried. The
// scrape passes promtool and holds no credential, token or password.
TEST_F(Headless, PrometheusScrapesTheBytesOfTwoPortsAndNoCredential) {
    ::setenv("TARVEL_PASSWORD", kPassword, 1);
    ClientRun& run = Start({"--headless", "--email", kEmail});
    ASSERT_TRUE(WaitForOutput(run, "tarvel: ready:")) << Output(run);
    const std::string apiPort = LocalApiPort(run);
    const std::vector<std::string> bound = Lines(ApiRequest(apiPort, "num=2&type=txt"));
    ASSERT_EQ(bound.size(), 2u) << Output(run);

    tarvel::testing::CPrometheus prometheus("127.0.0.1:" + apiPort);
    ASSERT_TRUE(prometheus.WaitReady()) << prometheus.Log();
    const uint64_t sizes[2] = {3u << 20, 1u << 20};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Curl("-o /dev/null -w '%{size_download}' -x socks5h://" + bound[i] + " 'http://" + Sim().Origin() +
                       "/bytes?n=" + std::to_string(sizes[i]) + "'"),
                  std::to_string(sizes[i]));
    }

    // The bytes each port carried down, as Prometheus stored them from its own scrapes.
    auto queried = [&](const std::string& listen) -> std::optional<double> {
        Json::Value answer;
        const std::string query = "/api/v1/query?query=tarvel_port_bytes_total%7Blisten%3D%22" + listen +
                                  "%22%2Cdirection%3D%22down%22%7D";
        if (!Json::Reader().parse(prometheus.Get(query), answer) || answer["data"]["result"].size() != 1) return {};
        return std::stod(answer["data"]["result"][0]["value"][1].asString());
    };
    for (int i = 0; i < 2; ++i) {
        std::optional<double> down;
        EXPECT_TRUE(tarvel::testing::WaitUntil([&] { return (down = queried(bound[i])) && *down >= double(sizes[i]); }))
            << bound[i] << ": " << (down ? std::to_string(*down) : "no sample") << "\n" << prometheus.Get("/api/v1/targets");
        ASSERT_TRUE(down.has_value());
        EXPECT_GE(*down, double(sizes[i]));
        EXPECT_LT(*down, double(sizes[i] + 4096)) << "more than the answer and its head";
    }
    Json::Value up;
    ASSERT_TRUE(Json::Reader().parse(prometheus.Get("/api/v1/query?query=tarvel_port_up"), up));
    EXPECT_EQ(up["data"]["result"].size(), 2u) << up.toStyledString();
    for (const Json::Value& sample : up["data"]["result"]) EXPECT_EQ(sample["value"][1].asString(), "1");

    const std::string scrape = Curl("'http://127.0.0.1:" + apiPort + "/metrics'");
    const auto verdict = tarvel::testing::PromtoolCheckMetrics(scrape);
    EXPECT_EQ(verdict.status, 0) << verdict.output << "\n" << scrape;
    EXPECT_NE(scrape.find("tarvel_signed_in 1\n"), std::string::npos) << scrape;
    EXPECT_NE(scrape.find("tarvel_bound_ports 2\n"), std::string::npos) << scrape;
    EXPECT_NE(scrape.find(R"(tarvel_service_requests_total{kind="login",outcome="ok"} 1)"), std::string::npos) << scrape;
    EXPECT_NE(scrape.find(R"(tarvel_local_api_requests_total{path="/api/get_ip_list",code="200"} 1)"), std::string::npos)
        << scrape;
    EXPECT_NE(scrape.find(R"(tarvel_local_api_requests_total{path="/metrics",code="200"})"), std::string::npos)
        << "Prometheus's own scrapes are counted\n" << scrape;

    // No secret of the account or of its proxies, plain or enciphered, in any label or value.
    std::vector<std::string> secrets = {kPassword, "px-demo-5521", "tarvel-demo",
                                        services::HexXorEncode("px-demo-5521", services::ServiceKey())};
    const Json::Value state = State();
    for (const Json::Value& session : state["sessions"][kEmail]) secrets.push_back(session["access_token"].asString());
    ASSERT_GE(secrets.size(), 5u) << "the service shows no session token";
    for (const std::string& secret : secrets) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(scrape.find(secret), std::string::npos) << "a credential in the scrape: " << secret;
    }

    ::kill(run.pid, SIGTERM);
    EXPECT_EQ(Wait(run), 0) << Output(run);
}

}  // namespace
