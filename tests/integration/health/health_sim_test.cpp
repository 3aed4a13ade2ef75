// The health checks of bound ports against the simulated service, each listed proxy behind a gate
// of its own that a test stops, makes refuse every credential, or brings back. The real model,
// the relay engine and curl; the checks' rounds move with a clock the test advances.
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/model.h"
#include "forwarding/forwarding_model.h"
#include "forwarding/forwarding_session.h"
#include "forwarding/latency_probe.h"
#include "forwarding/pools.h"
#include "forwarding/port_probe.h"
#include "forwarding/saved_forwards.h"
#include "integration/client_in_process.h"
#include "integration/forwarding/session_driver.h"
#include "sim_launcher.h"
#include "support/fake_clock.h"
#include "support/wait_until.h"

// LeakSanitizer looks this function up by its unmangled name, hence the C linkage. The option
// turns off its leak report, so suite objects made with new and not deleted below do not fail the
// run.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace fs = std::filesystem;
using namespace tarvel;
using tarvel::testing::CQueueView;
using tarvel::testing::RunCommand;

namespace {

constexpr const char* kEmail = "demo@tarvel.test";
// Has to match the id in accounts.json: SavedRecords builds the name of the saved forwards file
// from it.
constexpr const char* kUserId = "10086";
constexpr const char* kListPath = "/web_v1/user-product/datacenter-isp-ip-list";
// The same 60 seconds as interval_s in the config.dat written below. Round moves the clock by
// exactly this much, so the two values have to change together.
constexpr auto kInterval = std::chrono::seconds(60);

// The simulator, model, clock, view and adapter are shared by the suite, while the session, the
// list, the port block and the notices are new for each test. Notifications travel from the
// model's threads into view_, and Pump hands them to the session on the test thread, so nothing
// reaches the session unless a test pumps.
class HealthWithSim : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = tarvel::testing::MakeProgramFolder("tarvel-health-it-");
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, well before the model is created. With max_failures=3 the third failure in a
        // row makes a proxy dead, which the tests count on.
        std::ofstream(folder_ / "config.dat")
            << "[Health]\ninterval_s=60\nmax_failures=3\ntimeout_ms=3000\n";
        // Two proxies in the United States and one in Germany, each behind its own gate.
        const fs::path accounts = folder_ / "accounts.json";
        // The order matters: tests take list_[0] and list_[1] as the United States proxies and
        // list_[2] as the one in Germany. The password and id are repeated in SetUp and kUserId.
        std::ofstream(accounts) << R"({"accounts":[{"email":"demo@tarvel.test","password":"demo1234","id":"10086",)"
                                << R"("remaining":50,"proxies":[{"country_code":"US"},{"country_code":"US"},)"
                                << R"({"country_code":"DE"}]}]})";
        sim_ = new sim::CSimProcess;
        std::string error;
        ASSERT_TRUE(sim_->Start({"--proxy-gates", "--accounts", accounts.string()}, &error)) << error;
        ::setenv("TARVEL_API_HOST", sim_->Api().c_str(), 1);
        ::setenv("TARVEL_CA_FILE", sim_->Ca().c_str(), 1);
        ::setenv("TARVEL_LOCAL_IP", "127.0.0.1", 1);

        // The config file and the environment are in place by now, so the model finds them from
        // its creation on.
        clock_ = new tarvel::testing::CFakeClock;
        view_ = new CQueueView;
        core::ModelOptions options;
        // The health checks take their time from the fake clock, so a new round falls due when a
        // test advances it and not while a test merely waits.
        options.healthClock = clock_;
        options.whitelistRetry = std::chrono::milliseconds(200);
        model_ = core::CModel::Create("tarvel", options);
        model_->Start();
        core::CController::Instance()->SetModel(model_);
        model_->SetLoginView(view_);
        model_->SetMainView(view_);
        adapter_ = new forwarding::CModelForwarding<core::CModel>(model_);
    }

    static void TearDownTestSuite() {
        // The model shuts down first, while the service it talks to and the folder it works in
        // still exist.
        model_->Shutdown();
        sim_->Stop();
        fs::remove_all(folder_);
    }

    void SetUp() override {
        // model_ is still null when an assertion in SetUpTestSuite returned early.
        ASSERT_TRUE(model_ && model_->Health());
        // Drops what the previous test left in the queue, so that an old code is not taken for an
        // answer to this test's sign-in.
        view_->Clear();
        block_ = tarvel::testing::FindFreeBlock(10);
        model_->SetPortRange(block_, 10);
        model_->ClearForwards();
        // The callback reads selected_ at the moment the session asks, which is why Bind fills
        // selected_ before it calls ConnectSelected.
        session_ = std::make_unique<forwarding::CForwardingSession>(*adapter_, forwarding::SessionCallbacks{
            .selectedProxyRecord = [this] { return selected_; }});
        // Lets a sign-in that is still running finish before a new one starts. The condition
        // ignores the code, and Pump tests it at least about every 50 ms even when no notification
        // comes.
        ASSERT_TRUE(Pump([](int) { return !model_->SigningIn(); }));
        model_->Login({{"email", kEmail}, {"password", "demo1234"}, {"type", "1"}}, {{"bPass", "0"}});
        ASSERT_TRUE(Pump([](int code) { return code == 1000; })) << "no sign-in";
        session_->OnSignedIn();
        ASSERT_TRUE(Pump([](int code) { return code == vocabulary::Number(vocabulary::MainNotify::kWhitelistListOk); }));
        // The account's static list, as "Get Static List" asks for it.
        model_->Request(vocabulary::RequestKind::kDatacenterList,
                        {{"status", "1"}, {"country_code", ""}, {"product_type", "25"}, {"size", "0"}, {"ip", ""}});
        ASSERT_TRUE(Pump([](int code) { return code == 31; }));
        list_ = forwarding::ParseNestedForwardRecords(
            model_->GetValue(vocabulary::RequestKind::kDatacenterList, vocabulary::ValueMode::kWholeText, ""));
        // Three as in accounts.json; the tests index the list up to 2 without checking its size
        // again.
        ASSERT_EQ(list_.size(), 3u);
    }

    void TearDown() override {
        // The gates belong to the simulator and outlast the test, so a gate left on stop would
        // break the next one. TearDown also runs after a failed assertion; if SetUp failed before
        // the list came, list_ is empty and nothing is sent.
        for (const auto& record : list_) Gate(record, "serve");
    }

    // Moves the clock one interval at a time, each time waiting for that interval's checks, until
    // cond holds; false when it did not within rounds intervals.
    bool RoundsUntil(const std::function<bool()>& cond, int rounds = 10) {
        // The condition is tested before each round, so no time passes when it already holds, and
        // once more after the last round. A failed assertion inside Round ends that round but not
        // this loop.
        for (int i = 0; i < rounds && !cond(); ++i) Round();
        return cond();
    }
    // Hands every notification to the session (as the window's flow does) until `until` holds.
    bool Pump(const std::function<bool(int)>& until, std::chrono::seconds limit = std::chrono::seconds(30)) {
        // The limit runs on real time; the fake clock stands still while a test pumps.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // An empty result after 50 ms of silence becomes -1 for the condition below, which
            // Drain uses to see that the queue is quiet.
            const auto code = view_->Pop(std::chrono::milliseconds(50));
            // Main and login notifications share one queue. CQueueView adds 1000 to login codes,
            // so 1000 is login code 0 and anything below 1000 is a main code.
            if (code && *code < 1000) {
                const auto main = static_cast<vocabulary::MainNotify>(*code);
                // The outcome is taken once per notification and before the session handles it.
                // Only the text of notices is kept, for Told to count; the outcome of a login code
                // is dropped.
                const auto outcome = model_->TakeOutcome(main);
                session_->OnMainNotify(main);
                if (outcome && main == vocabulary::MainNotify::kNotice) notices_.push_back(outcome->notice);
            } else if (code) {
                model_->TakeOutcome(static_cast<vocabulary::LoginNotify>(*code - 1000));
            }
            // Tested after the session has handled the code, so when Pump returns true the session
            // has already acted on it.
            if (until(code.value_or(-1))) return true;
        }
        return false;
    }
    void Drain() {
        // Ends at the first 50 ms without a notification, or after two seconds if they keep
        // coming. Tests call it before they check that something was told exactly once, so that a
        // late second notice would be counted.
        Pump([](int code) { return code == -1; }, std::chrono::seconds(2));
    }

    // Binds a proxy of the list on the first free port of the block; its listen port.
    std::string Bind(const forwarding::TextMap& record) {
        selected_ = forwarding::OneRecordJson(record);
        session_->ConnectSelected(false);
        return session_->ChosenPort();
    }
    static int Gate(const forwarding::TextMap& record, const std::string& mode) {
        return sim_->Control("POST", "/control/proxy",
                             R"({"port":)" + record.at("port") + R"(,"mode":")" + mode + R"("})");
    }
    // One round of checks: the clock moves one interval and the test waits for the round's checks.
    void Round(uint64_t checks = 1) {
        // Read before the clock moves; a quick check could otherwise be counted already and the
        // wait would miss it. By default one new check is enough, so with two ports bound the
        // other port's check may still be running on return. Tests with two ports therefore wait
        // for states through RoundsUntil.
        const uint64_t before = model_->Health()->Checks();
        clock_->Advance(kInterval);
        ASSERT_TRUE(tarvel::testing::WaitUntil([&] { return model_->Health()->Checks() >= before + checks; }))
            << "no check in the round";
    }
    static Json::Value Status(const std::string& port) {
        Json::Value root;
        // Asks the handler directly, without HTTP. A port that is not listed gives a null value,
        // so the comparisons in the tests fail instead of throwing.
        std::istringstream(model_->PortControl().Serve("/api/status", "").body) >> root;
        for (const auto& p : root["data"])
            if (p["listenPort"].asString() == port) return p;
        return {};
    }
    static Json::Value SimState() {
        std::string body;
        sim_->Control("GET", "/control/state", {}, &body);
        Json::Value state;
        std::istringstream(body) >> state;
        return state;
    }
    static int ListRequests() {
        int n = 0;
        // Counts since the simulator started, as this fixture does not reset it between tests.
        // Compare two readings rather than expecting a fixed number.
        for (const auto& r : SimState()["requests"]) n += r["path"].asString() == kListPath;
        return n;
    }
    static int Remaining() { return SimState()["remaining"][kEmail].asInt(); }
    int Told(const std::string& part) const {
        // Sees only notices that Pump has already read, and finds part anywhere in the text.
        return int(std::count_if(notices_.begin(), notices_.end(),
                                 [&](const std::string& n) { return n.find(part) != std::string::npos; }));
    }
    static std::string Curl(const std::string& port) {
        // With socks5h the proxy resolves the host name. Errors are discarded, so a failed
        // transfer shows as an empty string.
        return RunCommand("curl -s --max-time 20 -x socks5h://127.0.0.1:" + port + " http://" + sim_->Origin() +
                          "/ 2>/dev/null");
    }

    static std::vector<forwarding::ForwardRecord> SavedRecords() {
        return forwarding::ParseForwardRecords(
            forwarding::ReadForwardsFile(folder_.string() + "/" + forwarding::ForwardsFileName(kUserId)));
    }
    static std::optional<forwarding::ForwardRecord> SavedOn(const std::string& port) {
        // Returns the first match, so a duplicate record for the port would go unnoticed here; the
        // failover test counts the records itself.
        for (auto& r : SavedRecords())
            if (r.at("listenPort") == port) return r;
        return std::nullopt;
    }
    // Waits for a notice that holds part; the number of such notices.
    int PumpUntilTold(const std::string& part) {
        // Notices from earlier in the same test count too. When none arrives within Pump's 30
        // seconds the result is 0.
        Pump([&](int) { return Told(part) > 0; });
        return Told(part);
    }
    static std::string Local(const std::string& query) {
        // Goes over HTTP, unlike Status. The single quotes keep the shell from treating the & in a
        // query as its own operator.
        return RunCommand("curl -s --max-time 20 'http://127.0.0.1:" + model_->LocalApiPort() + query + "' 2>/dev/null");
    }

    static inline fs::path folder_;
    static inline sim::CSimProcess* sim_ = nullptr;
    static inline tarvel::testing::CFakeClock* clock_ = nullptr;
    static inline CQueueView* view_ = nullptr;
    static inline std::shared_ptr<core::CModel> model_;
    static inline forwarding::CModelForwarding<core::CModel>* adapter_ = nullptr;
    std::unique_ptr<forwarding::CForwardingSession> session_;
    std::vector<forwarding::TextMap> list_;
    std::string selected_;
    std::vector<std::string> notices_;
    uint16_t block_ = 0;
};

TEST_F(HealthWithSim, AStoppedProxyTurnsFailingThenDeadAndOkWhenItComesBack) {
    const auto& proxy = list_[0];
    const std::string port = Bind(proxy);
    ASSERT_FALSE(port.empty());
    // Both readings are taken after the bind, so the comparison at the end covers the checks
    // alone.
    const int lists = ListRequests();
    const int remaining = Remaining();
    EXPECT_EQ(Status(port)["health"], "unknown");

    Round();
    Json::Value s = Status(port);
    EXPECT_EQ(s["health"], "ok") << s;
    EXPECT_EQ(s["failures"], 0);
    EXPECT_TRUE(s["checkedAt"].isIntegral()) << s;
    EXPECT_TRUE(s["latencyAvgMs"].isIntegral()) << s;
    // The fields the status had before are all still there.
    for (const char* field : {"listenAddr", "listenPort", "ip", "country", "state", "connections", "open", "bytesUp",
                              "bytesDown", "latencyMs", "lastError"})
        EXPECT_TRUE(s.isMember(field)) << field;

    ASSERT_EQ(Gate(proxy, "stop"), 200);
    struct Step {
        const char* health;
        int failures;
    };
    // With max_failures=3, failures 1 and 2 leave the port failing and failure 3 makes it dead.
    for (const Step step : {Step{"failing", 1}, Step{"failing", 2}, Step{"dead", 3}}) {
        Round();
        s = Status(port);
        EXPECT_EQ(s["health"], step.health) << s;
        EXPECT_EQ(s["failures"], step.failures) << s;
        EXPECT_EQ(s["healthError"], "proxy unreachable") << s;
    }
    const std::string table = forwarding::StatusTable(model_->PortControl().Live());
    EXPECT_NE(table.find(" HEALTH "), std::string::npos) << table;
    EXPECT_NE(table.find(" dead "), std::string::npos) << table;

    // Still dead after one more failure: told once.
    Round();
    EXPECT_EQ(Status(port)["health"], "dead");
    Drain();
    EXPECT_EQ(Told("port " + port + ": proxy 127.0.0.1:" + proxy.at("port") + " (United States) dead after 3 failed checks (proxy unreachable)"), 1)
        << ::testing::PrintToString(notices_);

    ASSERT_EQ(Gate(proxy, "serve"), 200);
    // One good check is enough: the count stands at 4 after the extra round above and goes
    // straight back to 0.
    Round();
    s = Status(port);
    EXPECT_EQ(s["health"], "ok") << s;
    EXPECT_EQ(s["failures"], 0);
    Drain();
    EXPECT_EQ(Told("port " + port + ": proxy 127.0.0.1:" + proxy.at("port") + " (United States) works again"), 1)
        << ::testing::PrintToString(notices_);
    EXPECT_EQ(Curl(port), "tarvel-sim origin page\n");

    // None of it asked the service for a list or spent an IP of the account.
    EXPECT_EQ(ListRequests(), lists);
    EXPECT_EQ(Remaining(), remaining);
}

TEST_F(HealthWithSim, ARelayFailureCountsAtOnceAndRefusedCredentialsAreNamed) {
    const auto& proxy = list_[2];
    const std::string port = Bind(proxy);
    ASSERT_FALSE(port.empty());
    Round();
    ASSERT_EQ(Status(port)["health"], "ok");

    // Traffic meets the dead proxy: the port is failing without waiting for the next round.
    ASSERT_EQ(Gate(proxy, "stop"), 200);
    EXPECT_EQ(Curl(port), "");
    // The clock has not moved since the last round, so this failure can only come from the relay.
    // It is counted on another thread, hence the wait.
    EXPECT_TRUE(tarvel::testing::WaitUntil([&] { return Status(port)["failures"] == 1; })) << Status(port);
    EXPECT_EQ(Status(port)["health"], "failing");

    ASSERT_EQ(Gate(proxy, "refuse"), 200);
    Round();
    Json::Value s = Status(port);
    // The relay's failure and the failed check add up in one count, 1 + 1 = 2, although their
    // causes differ; healthError names the latest cause.
    EXPECT_EQ(s["failures"], 2) << s;
    EXPECT_EQ(s["healthError"], "proxy refused the credentials") << s;

    ASSERT_EQ(Gate(proxy, "serve"), 200);
    Round();
    EXPECT_EQ(Status(port)["health"], "ok");
}

TEST_F(HealthWithSim, AProbeSortsItsFailuresAndConnectsToTheTargetWhenAsked) {
    const auto& proxy = list_[1];
    const std::string origin = sim_->Origin();
    const std::string originHost = origin.substr(0, origin.find(':'));
    const uint16_t originPort = uint16_t(std::stoi(origin.substr(origin.find(':') + 1)));
    // A port that was free a moment ago, so the proxy works but its connection to the target is
    // refused.
    const uint16_t closed = tarvel::testing::FindFreeBlock(1, 61000, 65000);
    struct Case {
        const char* gate;
        const char* password;
        uint16_t target;  // 0: the handshake only
        forwarding::ProbeFailure failure;
    };
    // In the last row the target is open and the proxy is stopped, so the failure has to be put
    // down to the proxy and not to the target.
    const Case cases[] = {
        {"serve", "px-demo-5521", 0, forwarding::ProbeFailure::kNone},
        {"serve", "px-demo-5521", originPort, forwarding::ProbeFailure::kNone},
        {"serve", "px-demo-5521", closed, forwarding::ProbeFailure::kTarget},
        {"serve", "not-it", 0, forwarding::ProbeFailure::kCredentials},
        {"refuse", "px-demo-5521", 0, forwarding::ProbeFailure::kCredentials},
        {"stop", "px-demo-5521", originPort, forwarding::ProbeFailure::kUnreachable},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Gate(proxy, c.gate), 200);
        const auto result = forwarding::ProbeProxy({proxy.at("ip"), proxy.at("port"), "tarvel-demo", c.password,
                                                    c.target ? originHost : "", c.target});
        EXPECT_EQ(result.ok, c.failure == forwarding::ProbeFailure::kNone) << c.gate << " " << c.target;
        EXPECT_EQ(result.failure, c.failure) << c.gate << " " << c.password << " " << c.target << " " << result.error;
    }
}

// A SOCKS5 tunnel through a local port to the origin page server, held open.
// A pool's members follow the checks of their proxies: a member whose proxy the checks find dead
// is down in the engine before any connection through the pool has failed, and up again when its
// proxy works; /api/status names each member's check.
TEST_F(HealthWithSim, APoolMemberWhoseProxyTheChecksFindDeadIsLeftOutUntilItWorksAgain) {
    const std::string first = Bind(list_[0]), second = Bind(list_[1]);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    forwarding::Pool pool;
    ASSERT_TRUE(model_->Pools().Create({first, second}, "ha", &pool));
    auto memberUp = [&](size_t i) {
        // A pool or member that is not found counts as up, so the wait for a member to go down
        // cannot succeed just because the pool is missing.
        for (const auto& p : model_->LivePools())
            if (p.pool.listenPort == pool.listenPort && i < p.engine.members.size()) return p.engine.members[i].up;
        return true;
    };
    auto memberStatus = [&](size_t i) {
        Json::Value root;
        std::istringstream(Local("/api/status")) >> root;
        for (const auto& p : root["data"])
            if (p["listenPort"].asString() == pool.listenPort) return p["pool"]["members"][Json::ArrayIndex(i)];
        return Json::Value();
    };
    model_->Health()->Refresh();
    ASSERT_TRUE(RoundsUntil([&] { return Status(first)["health"] == "ok" && Status(second)["health"] == "ok"; }));
    EXPECT_EQ(memberStatus(0)["check"], "ok") << memberStatus(0);

    ASSERT_EQ(Gate(list_[0], "stop"), 200);
    ASSERT_TRUE(RoundsUntil([&] { return Status(first)["health"] == "dead"; }));
    // The pool hears of it on the relay watcher's next beat; nothing went through the pool.
    EXPECT_TRUE(tarvel::testing::WaitUntil([&] { return !memberUp(0); })) << "the dead proxy's member stayed up";
    EXPECT_TRUE(memberUp(1));
    Json::Value m = memberStatus(0);
    EXPECT_EQ(m["check"], "dead") << m;
    EXPECT_EQ(m["health"], "down") << m;
    // No connection went through this member, so it was the checks that took it down.
    EXPECT_EQ(m["connections"], 0) << m;
    EXPECT_EQ(Curl(pool.listenPort), "tarvel-sim origin page\n");
    EXPECT_EQ(memberStatus(1)["connections"], 1) << memberStatus(1);

    ASSERT_EQ(Gate(list_[0], "serve"), 200);
    ASSERT_TRUE(RoundsUntil([&] { return Status(first)["health"] == "ok"; }));
    EXPECT_TRUE(tarvel::testing::WaitUntil([&] { return memberUp(0); })) << "the member did not come back";
    EXPECT_EQ(memberStatus(0)["check"], "ok");
    // ha uses the first member again.
    EXPECT_EQ(Curl(pool.listenPort), "tarvel-sim origin page\n");
    EXPECT_EQ(memberStatus(0)["connections"], 1) << memberStatus(0);
    // The model outlives the test, so the test removes its own pool.
    ASSERT_TRUE(model_->Pools().Delete(pool.listenPort).has_value());
}

// Connects and negotiates in the constructor; a failure at any step leaves Open() false, which the
// test has to check first. The tunnel then stays idle until the destructor closes it, so a test
// can see whether the relay drops it.
class CTunnel {
public:
    CTunnel(const std::string& port, const std::string& origin) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(std::stoi(port)));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval wait{30, 0};  // a limit on each read, so that a broken relay fails the test instead of hanging it
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        const uint16_t originPort = uint16_t(std::stoi(origin.substr(origin.find(':') + 1)));
        // The explicit length keeps the zero bytes, at which a plain C string would end. The
        // address is fixed; only the port comes from origin.
        std::string hello("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
        // The port goes high byte first: 8080 is 0x1F90 and is sent as 0x1F, 0x90.
        hello += char(originPort >> 8);
        hello += char(originPort & 0xFF);
        char answer[12];
        // Both SOCKS5 messages go out in one send, then the two answers are read in turn. The
        // second overwrites the first, so answer[1] is the reply code of the connect request,
        // where 0 means success. MSG_WAITALL keeps a short read from passing as a whole answer.
        open_ = ::send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) == ssize_t(hello.size()) &&
                ::recv(fd_, answer, 2, MSG_WAITALL) == 2 && ::recv(fd_, answer, 10, MSG_WAITALL) == 10 && answer[1] == 0;
    }
    ~CTunnel() { ::close(fd_); }
    bool Open() const { return open_; }
    // True when the relay closed the tunnel (end of stream or reset).
    bool ClosedByRelay() const {
        char c;
        // A read that runs into the 30-second limit fails with EAGAIN or EWOULDBLOCK and means the
        // tunnel is still open, as does a byte that arrives.
        return ::recv(fd_, &c, 1, 0) <= 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    }

private:
    int fd_ = -1;
    bool open_ = false;
};

TEST_F(HealthWithSim, FailoverMovesThePortToAFreeProxyOfTheSameCountry) {
    const std::string port = Bind(list_[0]);
    ASSERT_FALSE(port.empty());
    ASSERT_TRUE(tarvel::testing::WaitUntil([] { return !Local("/api/status").empty(); }));
    Json::Value answer;
    std::istringstream(Local("/api/failover?port=" + port + "&on=1")) >> answer;
    EXPECT_EQ(answer["failover"], true) << answer;
    EXPECT_EQ(answer["port"].asString(), port) << answer;
    // Port 1 is well formed but not bound, so it is not found; a port that is no number, or none
    // at all, is a bad request.
    for (const auto& [query, code] : {std::pair{"port=1&on=1", 404}, {"port=x&on=1", 400}, {"on=1", 400}}) {
        std::istringstream(Local(std::string("/api/failover?") + query)) >> answer;
        EXPECT_EQ(answer["code"], code) << query << " " << answer;
    }
    std::istringstream(Local("/api/failover?port=" + port + "&on=yes")) >> answer;
    EXPECT_EQ(answer["code"], 400) << answer;
    Round();
    const int lists = ListRequests();
    const int remaining = Remaining();
    // Opened while the first proxy still serves, so it runs through the proxy that the port is
    // about to leave.
    CTunnel tunnel(port, sim_->Origin());
    ASSERT_TRUE(tunnel.Open());

    ASSERT_EQ(Gate(list_[0], "stop"), 200);
    for (int i = 0; i < 3; ++i) Round();
    const std::string told = "port " + port + ": proxy 127.0.0.1 (US) dead after 3 checks; now 127.0.0.1 (US)";
    EXPECT_EQ(PumpUntilTold(told), 1) << ::testing::PrintToString(notices_);

    // The same port relays through the other proxy of the country; the saved record names it.
    EXPECT_EQ(Curl(port), "tarvel-sim origin page\n");
    const auto saved = SavedOn(port);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->at("port"), list_[1].at("port"));
    EXPECT_EQ(saved->at("country_code"), "US");
    const auto all = SavedRecords();
    // The record has to be replaced, not joined by a second one for the same listen port.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.at("listenPort") == port; }), 1);
    EXPECT_TRUE(tunnel.ClosedByRelay());
    // Still opted in: the port's new proxy is checked and shown.
    Round();
    EXPECT_EQ(Status(port)["health"], "ok");
    EXPECT_TRUE(model_->FailoverOn(port));
    EXPECT_EQ(ListRequests(), lists);
    EXPECT_EQ(Remaining(), remaining);
}

TEST_F(HealthWithSim, APortNotOptedInStaysAndOneWithNoFreeProxyOfItsCountryIsToldOnce) {
    const std::string us = Bind(list_[0]);
    const std::string de = Bind(list_[2]);
    ASSERT_FALSE(us.empty());
    ASSERT_FALSE(de.empty());
    // Only the German port is opted in. The United States port stays where it is although list_[1]
    // is free, and the German port has no second proxy in its country.
    ASSERT_TRUE(model_->SetFailover(de, true));
    EXPECT_FALSE(model_->FailoverOn(us));
    ASSERT_TRUE(RoundsUntil([&] { return Status(us)["health"] == "ok" && Status(de)["health"] == "ok"; }));
    const int remaining = Remaining();

    ASSERT_EQ(Gate(list_[0], "stop"), 200);
    ASSERT_EQ(Gate(list_[2], "stop"), 200);
    // Four failures are one more than the three that make a proxy dead, so a notice repeated on
    // each further failure would show up in the counts below.
    ASSERT_TRUE(RoundsUntil([&] { return Status(us)["failures"].asInt() >= 4 && Status(de)["failures"].asInt() >= 4; }));
    const std::string none = "port " + de + ": proxy 127.0.0.1 (DE) dead after 3 checks; no other proxy of DE is free";
    EXPECT_EQ(PumpUntilTold(none), 1);
    EXPECT_EQ(PumpUntilTold("port " + us + ": proxy 127.0.0.1:" + list_[0].at("port") + " (United States) dead after 3"), 1);
    Drain();
    // Counted again after the drain, as PumpUntilTold returns at the first match.
    EXPECT_EQ(Told(none), 1) << ::testing::PrintToString(notices_);
    EXPECT_EQ(Told("; now "), 0) << ::testing::PrintToString(notices_);
    EXPECT_EQ(SavedOn(us)->at("port"), list_[0].at("port"));
    EXPECT_EQ(SavedOn(de)->at("port"), list_[2].at("port"));
    EXPECT_EQ(Status(us)["health"], "dead");
    EXPECT_EQ(Status(de)["health"], "dead");
    EXPECT_EQ(Remaining(), remaining);
}

}  // namespace
