// The fixture of the forwarding tests against the simulated service: one model, one local API
// library and one simulated service for the whole process, shared by every test file of it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>

#include "core/bind_choice.h"
#include "core/model.h"
#include "forwarding/engine_binding.h"
#include "forwarding/forwarding_model.h"
#include "forwarding/forwarding_session.h"
#include "forwarding/latency_probe.h"
#include "forwarding/port_probe.h"
#include "forwarding/saved_forwards.h"
#include "platform/file_write.h"
#include "platform/paths.h"
#include "platform/port_tables.h"
#include "integration/client_in_process.h"
#include "support/fake_clock.h"
#include "sim_launcher.h"
#include "integration/forwarding/session_driver.h"
#include "support/write_failures.h"

namespace tarvel::forwarding {
// Port-table entries read as text in failure messages.
inline void PrintTo(const PortEntry& e, std::ostream* os) {
    *os << "{" << e.localIp << ", " << e.port << ", " << e.state << ", " << e.bindIp << ", " << e.city << "}";
}
}  // namespace tarvel::forwarding

namespace fs = std::filesystem;
using namespace tarvel;
using forwarding::TextMap;
using tarvel::testing::CQueueView;
using tarvel::testing::Lines;
using tarvel::testing::RunCommand;


namespace tarvel::testing::fwd {

constexpr const char* kUserId = "10086";
constexpr const char* kEmail = "demo@tarvel.test";
constexpr const char* kListPath = "/web_v1/user-product/datacenter-isp-ip-list";

class ForwardingWithSim : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = tarvel::testing::MakeProgramFolder("tarvel-fwd-it-");
        sim_ = new sim::CSimProcess;
        std::string error;
        ASSERT_TRUE(tarvel::testing::StartSimForClient(*sim_, &error)) << error;

        view_ = new CQueueView;
        core::ModelOptions options;
        // The local API library with a clock the tests move: a caller's 504 comes when they say.
        options.localApiLibrary = TARVEL_CLOCKED_API_LIBRARY;
        options.whitelistRetry = std::chrono::milliseconds(200);
        model_ = core::CModel::Create("tarvel", options);
        model_->Start();
        answerClock_ = new tarvel::testing::CFakeClock;
        {
            void* library = ::dlopen(TARVEL_CLOCKED_API_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
            ASSERT_NE(library, nullptr) << "the model did not load " << TARVEL_CLOCKED_API_LIBRARY;
            using SetClock = void (*)(const common::IClock*);
            auto setClock = reinterpret_cast<SetClock>(::dlsym(library, "TarvelSetAnswerClock"));
            ASSERT_NE(setClock, nullptr);
            setClock(answerClock_);
        }
        core::CController::Instance()->SetModel(model_);
        model_->SetLoginView(view_);
        model_->SetMainView(view_);
        adapter_ = new forwarding::CModelForwarding<core::CModel>(model_);
        // The local API library starts serving on a thread of its own: callers come after it listens.
        ASSERT_TRUE(tarvel::testing::WaitUntilListening(static_cast<uint16_t>(std::stoi(model_->LocalApiPort()))))
            << "the local API never listened on port " << model_->LocalApiPort();
    }

    static void TearDownTestSuite() {
        sim_->Stop();
        fs::remove_all(folder_);
    }

    void SetUp() override {
        ASSERT_TRUE(model_);
        ASSERT_EQ(sim_->Control("POST", "/control/reset"), 200);
        view_->Clear();
        // Each test binds in a block of ports of its own that nothing else uses.
        block_ = tarvel::testing::FindFreeBlock(20);
        model_->SetPortRange(block_, 20);
        // Forget the forwards of the test before and rebuild the table on this test's range.
        model_->ClearForwards();
        view_->Clear();
        // The notices of that clearing (pools stopped with their members) go with their codes:
        // a notice of this test is then the one its code brings.
        while (model_->TakeOutcome(vocabulary::MainNotify::kNotice)) {
        }
        session_ = std::make_unique<forwarding::CForwardingSession>(*adapter_, Callbacks());
        SignIn();
    }

    forwarding::SessionCallbacks Callbacks() {
        forwarding::SessionCallbacks callbacks;
        callbacks.selectedProxyRecord = [this] { return selectedRecord_; };
        callbacks.showRemainingIps = [this](const std::string& text) { shownRemaining_ = text; };
        callbacks.refreshTodayList = [this] { ++todayListRefreshes_; };
        return callbacks;
    }

    // Hands every notification that arrives to the session until `until` returns true (checked
    // after each one and on every quiet 50 ms) or the time runs out.
    bool Pump(const std::function<bool(int)>& until, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto code = view_->Pop(std::chrono::milliseconds(50));
            if (code) {
                seen_.push_back(*code);
                if (*code < 1000) {
                    // The outcome that came with the code, as a face's flow takes it.
                    const auto main = static_cast<vocabulary::MainNotify>(*code);
                    const auto outcome = model_->TakeOutcome(main);
                    if (main == vocabulary::MainNotify::kLocalApiListOk) {
                        if (outcome && outcome->batch) session_->BindApiBatch(*outcome->batch);
                    } else {
                        session_->OnMainNotify(main);
                    }
                    if (outcome && main == vocabulary::MainNotify::kNotice) notices_.push_back(outcome->notice);
                    if (outcome && main == vocabulary::MainNotify::kForwardsRestored) restored_ = outcome->restored;
                } else {
                    model_->TakeOutcome(static_cast<vocabulary::LoginNotify>(*code - 1000));
                }
            }
            if (until(code.value_or(-1))) return true;
        }
        return false;
    }
    bool PumpUntilCode(int wanted) {
        return Pump([wanted](int code) { return code == wanted; });
    }
    // The code arrived already (while another pump ran) or arrives now.
    bool SeenOrPump(int wanted) {
        return std::find(seen_.begin(), seen_.end(), wanted) != seen_.end() || PumpUntilCode(wanted);
    }
    template <class T>
    T PumpUntilReady(std::future<T>& future) {
        Pump([&](int) { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
             std::chrono::seconds(90));
        return future.get();
    }

    // A sign-in whose whitelist request the test shapes itself.
    void SignInOnly() {
        // The last sign-in's operation may still be finishing after its notification.
        ASSERT_TRUE(Pump([](int) { return !model_->SigningIn(); })) << "the last sign-in never ended";
        model_->Login({{"email", kEmail}, {"password", "demo1234"}, {"type", "1"}}, {{"bPass", "0"}});
        ASSERT_TRUE(PumpUntilCode(1000)) << "no sign-in";
        session_->OnSignedIn();
    }
    void SignIn() {
        SignInOnly();
        ASSERT_TRUE(PumpUntilCode(vocabulary::Number(vocabulary::MainNotify::kWhitelistListOk)));
        ASSERT_TRUE(session_->HasProxyCredentials());
    }

    // Writes records as the account's saved forwards, signs in again and returns what the restore
    // made of each.
    std::vector<forwarding::RestoreOutcome> RestoreAtSignIn(const std::vector<forwarding::ForwardRecord>& records) {
        const std::string path = folder_.string() + "/" + forwarding::ForwardsFileName(kUserId);
        EXPECT_TRUE(forwarding::WriteForwardsFile(path, forwarding::WriteForwardRecords(records)));
        seen_.clear();
        SignIn();
        EXPECT_TRUE(SeenOrPump(vocabulary::Number(core::MainNotify::kForwardsRestored)));
        return restored_;
    }

    static int Remaining() {
        std::string body;
        sim_->Control("GET", "/control/state", {}, &body);
        Json::Value state;
        std::istringstream(body) >> state;
        return state["remaining"][kEmail].asInt();
    }
    // Requests the service has read and not yet answered.
    static int InFlight() {
        std::string body;
        sim_->Control("GET", "/control/state", {}, &body);
        Json::Value state;
        std::istringstream(body) >> state;
        return state["in_flight"].asInt();
    }
    static int ListRequestsSeen() {
        std::string body;
        sim_->Control("GET", "/control/state", {}, &body);
        Json::Value state;
        std::istringstream(body) >> state;
        int n = 0;
        for (const auto& r : state["requests"]) n += r["path"].asString() == kListPath;
        return n;
    }

    static std::string ApiUrl(const std::string& query) {
        return "http://127.0.0.1:" + model_->LocalApiPort() + "/api/get_ip_list?" + query;
    }
    static std::string Curl(const std::string& args, int seconds = 90) {
        return RunCommand("curl -s --max-time " + std::to_string(seconds) + " " + args + " 2>/dev/null");
    }
    std::future<std::string> CurlAsync(const std::string& args) {
        return std::async(std::launch::async, [args] { return Curl(args); });
    }
    // Fetches the origin page through a local relay address, as SOCKS5 and as HTTP proxy.
    static void ExpectRelayCarries(const std::string& listen) {
        const std::string origin = "http://" + sim_->Origin() + "/";
        EXPECT_EQ(Curl("-x socks5h://" + listen + " " + origin, 20), "tarvel-sim origin page\n") << listen;
        EXPECT_EQ(Curl("-x http://" + listen + " " + origin, 20), "tarvel-sim origin page\n") << listen;
    }
    // curl's output with "-w '\n%{http_code}'": the body and the status.
    static std::pair<std::string, std::string> BodyAndStatus(const std::string& text) {
        const size_t cut = text.rfind('\n');
        if (cut == std::string::npos) return {text, ""};
        return {text.substr(0, cut), text.substr(cut + 1)};
    }
    static std::vector<forwarding::ForwardRecord> SavedRecords() {
        return forwarding::ParseForwardRecords(
            forwarding::ReadForwardsFile(folder_.string() + "/" + forwarding::ForwardsFileName(kUserId)));
    }
    // The entry of port in a fresh snapshot of the table (a copy: the snapshot is a temporary).
    static std::optional<forwarding::PortEntry> Entry(const std::vector<forwarding::PortEntry>& table,
                                                      const std::string& port) {
        for (const auto& e : table) {
            if (e.port == port) return e;
        }
        return std::nullopt;
    }

    static inline fs::path folder_;
    static inline sim::CSimProcess* sim_ = nullptr;
    static inline tarvel::testing::CFakeClock* answerClock_ = nullptr;  // the local API's answer wait
    static inline CQueueView* view_ = nullptr;
    // The notices and the last restore's outcomes that came with their notifications.
    std::vector<std::string> notices_;
    std::vector<forwarding::RestoreOutcome> restored_;
    static inline std::shared_ptr<core::CModel> model_;
    static inline forwarding::CModelForwarding<core::CModel>* adapter_ = nullptr;

    std::unique_ptr<forwarding::CForwardingSession> session_;
    uint16_t block_ = 0;
    std::string selectedRecord_;
    std::string shownRemaining_;
    int todayListRefreshes_ = 0;
    std::vector<int> seen_;
};

}  // namespace tarvel::testing::fwd
