// The health checks of bound ports against the simulated service, each listed proxy behind a gate
// of its own that a test stops, makes refuse every credential, or brings back. The real model,
// the relay engine and curl; the checks' rounds move with a clock the test advances.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/model.h"
#include "forwarding/forwarding_model.h"
#include "forwarding/forwarding_session.h"
#include "forwarding/port_probe.h"
#include "forwarding/saved_forwards.h"
#include "integration/client_in_process.h"
#include "integration/forwarding/session_driver.h"
#include "sim_launcher.h"
#include "support/fake_clock.h"
#include "support/wait_until.h"

extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace fs = std::filesystem;
using namespace tarvel;
using tarvel::testing::CQueueView;
using tarvel::testing::RunCommand;

namespace {

constexpr const char* kEmail = "demo@tarvel.test";
constexpr const char* kUserId = "10086";
constexpr const char* kListPath = "/web_v1/user-product/datacenter-isp-ip-list";
constexpr auto kInterval = std::chrono::seconds(60);

class HealthWithSim : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = tarvel::testing::MakeProgramFolder("tarvel-health-it-");
        std::ofstream(folder_ / "config.dat")
            << "[Health]\ninterval_s=60\nmax_failures=3\ntimeout_ms=3000\n";
        // Two proxies in the United States and one in Germany, each behind its own gate.
        const fs::path accounts = folder_ / "accounts.json";
        std::ofstream(accounts) << R"({"accounts":[{"email":"demo@tarvel.test","password":"demo1234","id":"10086",)"
                                << R"("remaining":50,"proxies":[{"country_code":"US"},{"country_code":"US"},)"
                                << R"({"country_code":"DE"}]}]})";
        sim_ = new sim::CSimProcess;
        std::string error;
        ASSERT_TRUE(sim_->Start({"--proxy-gates", "--accounts", accounts.string()}, &error)) << error;
        ::setenv("TARVEL_API_HOST", sim_->Api().c_str(), 1);
        ::setenv("TARVEL_CA_FILE", sim_->Ca().c_str(), 1);
        ::setenv("TARVEL_LOCAL_IP", "127.0.0.1", 1);

        clock_ = new tarvel::testing::CFakeClock;
        view_ = new CQueueView;
        core::ModelOptions options;
        options.clock = clock_;
        options.whitelistRetry = std::chrono::milliseconds(200);
        model_ = core::CModel::Create("tarvel", options);
        model_->Start();
        core::CController::Instance()->SetModel(model_);
        model_->SetLoginView(view_);
        model_->SetMainView(view_);
        adapter_ = new forwarding::CModelForwarding<core::CModel>(model_);
    }

    static void TearDownTestSuite() {
        model_->Shutdown();
        sim_->Stop();
        fs::remove_all(folder_);
    }

    void SetUp() override {
        ASSERT_TRUE(model_ && model_->Health());
        view_->Clear();
        block_ = tarvel::testing::FindFreeBlock(10);
        model_->SetPortRange(block_, 10);
        model_->ClearForwards();
        session_ = std::make_unique<forwarding::CForwardingSession>(*adapter_, forwarding::SessionCallbacks{
            .selectedProxyRecord = [this] { return selected_; }});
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
        ASSERT_EQ(list_.size(), 3u);
    }

    void TearDown() override {
        for (const auto& record : list_) Gate(record, "serve");
    }

    // Hands every notification to the session (as the window's flow does) until `until` holds.
    bool Pump(const std::function<bool(int)>& until, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto code = view_->Pop(std::chrono::milliseconds(50));
            if (code && *code < 1000) {
                const auto main = static_cast<vocabulary::MainNotify>(*code);
                const auto outcome = model_->TakeOutcome(main);
                session_->OnMainNotify(main);
                if (outcome && main == vocabulary::MainNotify::kNotice) notices_.push_back(outcome->notice);
            } else if (code) {
                model_->TakeOutcome(static_cast<vocabulary::LoginNotify>(*code - 1000));
            }
            if (until(code.value_or(-1))) return true;
        }
        return false;
    }
    void Drain() {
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
        const uint64_t before = model_->Health()->Checks();
        clock_->Advance(kInterval);
        ASSERT_TRUE(tarvel::testing::WaitUntil([&] { return model_->Health()->Checks() >= before + checks; }))
            << "no check in the round";
    }
    static Json::Value Status(const std::string& port) {
        Json::Value root;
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
        for (const auto& r : SimState()["requests"]) n += r["path"].asString() == kListPath;
        return n;
    }
    static int Remaining() { return SimState()["remaining"][kEmail].asInt(); }
    int Told(const std::string& part) const {
        return int(std::count_if(notices_.begin(), notices_.end(),
                                 [&](const std::string& n) { return n.find(part) != std::string::npos; }));
    }
    static std::string Curl(const std::string& port) {
        return RunCommand("curl -s --max-time 20 -x socks5h://127.0.0.1:" + port + " http://" + sim_->Origin() +
                          "/ 2>/dev/null");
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
    EXPECT_TRUE(tarvel::testing::WaitUntil([&] { return Status(port)["failures"] == 1; })) << Status(port);
    EXPECT_EQ(Status(port)["health"], "failing");

    ASSERT_EQ(Gate(proxy, "refuse"), 200);
    Round();
    Json::Value s = Status(port);
    EXPECT_EQ(s["failures"], 2) << s;
    EXPECT_EQ(s["healthError"], "proxy refused the credentials") << s;

    ASSERT_EQ(Gate(proxy, "serve"), 200);
    Round();
    EXPECT_EQ(Status(port)["health"], "ok");
}

}  // namespace
