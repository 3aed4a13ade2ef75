// The system proxy switch in the real model against the simulated service: a port bound through
// the local API is switched on over /api/sysproxy, and each way the port goes (released over the
// local API, unbound in the window, all freed, signed out, the client ending) puts the user's
// settings back. gsettings and kwriteconfig5 write into a private store under a temporary
// XDG_CONFIG_HOME.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <tuple>

#include "core/model.h"
#include "forwarding/forwarding_model.h"
#include "forwarding/forwarding_session.h"
#include "forwarding/port_probe.h"
#include "integration/client_in_process.h"
#include "integration/forwarding/session_driver.h"
#include "platform/command.h"
#include "sim_launcher.h"
#include "support/proxy_settings.h"

// The local API library serves on a thread of its own until the process ends; the leak checker's
// pass at exit stops on that thread (sanitizer builds only), so it is left out here.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

using namespace tarvel;
namespace fs = std::filesystem;
using tarvel::testing::RunCommand;

constexpr const char* kEmail = "demo@tarvel.test";

using tarvel::testing::FileOrAbsent;
using tarvel::testing::GsettingsGet;

class SystemProxyWithModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "tarvel-sysproxy-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        config_ = pattern;
        ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        folder_ = tarvel::testing::MakeProgramFolder("tarvel-sysproxy-it-");
        sim_ = new sim::CSimProcess;
        std::string error;
        ASSERT_TRUE(tarvel::testing::StartSimForClient(*sim_, &error)) << error;
        view_ = new tarvel::testing::CQueueView;
        model_ = core::CModel::Create("tarvel", {});
        core::CController::Instance()->SetModel(model_);
        model_->Start();
        model_->SetLoginView(view_);
        model_->SetMainView(view_);
        adapter_ = new forwarding::CModelForwarding<core::CModel>(model_);
        ASSERT_TRUE(tarvel::testing::WaitUntilListening(static_cast<uint16_t>(std::stoi(model_->LocalApiPort()))));
    }
    static void TearDownTestSuite() {
        if (sim_) sim_->Stop();
        fs::remove_all(folder_);
        fs::remove_all(config_);
    }

    void SetUp() override {
        ASSERT_TRUE(model_);
        const uint16_t block = tarvel::testing::FindFreeBlock(10);
        model_->SetPortRange(block, 10);
        model_->ClearForwards();
        session_ = std::make_unique<forwarding::CForwardingSession>(*adapter_, forwarding::SessionCallbacks{});
        SignIn();
        // The user's own manual proxy and KDE setting, which must come back each time.
        for (const auto& [schema, key, value] : {std::tuple{"org.gnome.system.proxy", "mode", "'manual'"},
                                                 std::tuple{"org.gnome.system.proxy.socks", "host", "'socks.example'"},
                                                 std::tuple{"org.gnome.system.proxy.socks", "port", "1080"}}) {
            ASSERT_TRUE(platform::RunProgram("gsettings", {"set", schema, key, value}).Succeeded());
        }
        ASSERT_TRUE(platform::RunProgram("kwriteconfig5", {"--file", config_ + "/kioslaverc", "--group",
                                                           "Proxy Settings", "--key", "socksProxy",
                                                           "socks://socks.example 1080"})
                        .Succeeded());
        before_ = Settings();
    }

    static std::string Settings() {
        return tarvel::testing::ProxySettingsText(config_);
    }

    // Hands notifications to the session (and keeps the notices) until until() holds or 30 s pass.
    bool Pump(const std::function<bool()>& until) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (const auto code = view_->Pop(std::chrono::milliseconds(50))) {
                if (*code < 1000) {
                    const auto main = static_cast<vocabulary::MainNotify>(*code);
                    const auto outcome = model_->TakeOutcome(main);
                    if (main == vocabulary::MainNotify::kLocalApiListOk) {
                        if (outcome && outcome->batch) session_->BindApiBatch(*outcome->batch);
                    } else {
                        session_->OnMainNotify(main);
                    }
                    if (outcome && main == vocabulary::MainNotify::kNotice) notices_ += outcome->notice + "\n";
                    lastCode_ = *code;
                } else {
                    model_->TakeOutcome(static_cast<vocabulary::LoginNotify>(*code - 1000));
                    lastCode_ = *code;
                }
            }
            if (until()) return true;
        }
        return false;
    }
    bool PumpUntilCode(int wanted) {
        lastCode_ = -1;
        return Pump([&] { return lastCode_ == wanted; });
    }

    void SignIn() {
        ASSERT_TRUE(Pump([] { return !model_->SigningIn(); }));
        model_->Login({{"email", kEmail}, {"password", "demo1234"}, {"type", "1"}}, {{"bPass", "0"}});
        ASSERT_TRUE(PumpUntilCode(1000)) << "no sign-in";
        session_->OnSignedIn();
        ASSERT_TRUE(PumpUntilCode(vocabulary::Number(vocabulary::MainNotify::kWhitelistListOk)));
    }

    static std::string Api(const std::string& pathAndQuery, const std::string& curlArgs = {}) {
        return RunCommand("curl -s --max-time 60 " + curlArgs + " 'http://127.0.0.1:" + model_->LocalApiPort() +
                          pathAndQuery + "' 2>/dev/null");
    }
    // One port bound through the local API and switched on; its number.
    std::string BindAndSwitchOn() {
        auto answer = std::async(std::launch::async, [] { return Api("/api/get_ip_list?num=1&type=txt"); });
        Pump([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        const auto bound = tarvel::testing::Lines(answer.get());
        if (bound.size() != 1) {
            ADD_FAILURE() << "nothing bound";
            return {};
        }
        const std::string port = bound[0].substr(bound[0].find(':') + 1);
        Json::Value on;
        std::istringstream(Api("/api/sysproxy?port=" + port)) >> on;
        EXPECT_EQ(on["systemProxy"].asString(), port) << on.toStyledString();
        EXPECT_EQ(on["set"].size(), 3u) << on.toStyledString();
        EXPECT_EQ(GsettingsGet("org.gnome.system.proxy.socks", "port"), port);
        EXPECT_EQ(GsettingsGet("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
        EXPECT_EQ(model_->SystemProxyPort(), port);
        return port;
    }
    // Pumps until the settings are the user's again (they are put back on an operation thread).
    bool PutBack() {
        return Pump([this] { return model_->SystemProxyPort().empty() && Settings() == before_; });
    }

    static inline std::string config_;
    static inline fs::path folder_;
    static inline sim::CSimProcess* sim_ = nullptr;
    static inline tarvel::testing::CQueueView* view_ = nullptr;
    static inline std::shared_ptr<core::CModel> model_;
    static inline forwarding::CModelForwarding<core::CModel>* adapter_ = nullptr;
    std::unique_ptr<forwarding::CForwardingSession> session_;
    std::string before_;
    std::string notices_;
    int lastCode_ = -1;
};

TEST_F(SystemProxyWithModel, EveryWayThePortGoesPutsTheSettingsBack) {
    struct Way {
        const char* name;
        std::function<void(const std::string& port)> let;
    } ways[] = {
        {"released over the local API",
         [](const std::string& port) { EXPECT_NE(Api("/api/release?port=" + port).find("released"), std::string::npos); }},
        {"unbound in the window", [](const std::string& port) { ASSERT_TRUE(model_->PortControl().Release(port)); }},
        {"all freed", [](const std::string&) { model_->ClearForwards(); }},
        {"signed out", [this](const std::string&) {
             model_->Request(vocabulary::RequestKind::kLogout);
             ASSERT_TRUE(PumpUntilCode(vocabulary::Number(vocabulary::MainNotify::kSignedOut)));
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        notices_.clear();
        const std::string port = BindAndSwitchOn();
        ASSERT_FALSE(port.empty());
        ASSERT_NE(Settings(), before_);
        way.let(port);
        EXPECT_TRUE(PutBack()) << Settings();
        EXPECT_FALSE(fs::exists(folder_ / "system_proxy.json"));
        if (std::string(way.name) == "signed out") {
            SignIn();
        } else {
            EXPECT_TRUE(Pump([&] { return notices_.find("is no longer the system proxy") != std::string::npos; }))
                << notices_;
        }
    }
}

// Switching off over the local API; another port going leaves the switch on; the PAC script
// follows the port in use; a port that is not bound is refused.
TEST_F(SystemProxyWithModel, OffOverTheLocalApiAndThePacScriptFollowsThePortInUse) {
    EXPECT_EQ(Api("/proxy.pac").find("SOCKS"), std::string::npos);
    const std::string port = BindAndSwitchOn();
    ASSERT_FALSE(port.empty());
    const std::string other = BindAndSwitchOn();  // the switch moves to the second port
    ASSERT_FALSE(other.empty());
    EXPECT_NE(Api("/proxy.pac").find("SOCKS5 127.0.0.1:" + other + ";"), std::string::npos);
    ASSERT_TRUE(model_->PortControl().Release(port));  // not the port in use
    EXPECT_EQ(model_->SystemProxyPort(), other);
    EXPECT_EQ(Api("/api/sysproxy?port=" + port, "-o /dev/null -w '%{http_code}'"), "404");

    Json::Value off;
    std::istringstream(Api("/api/sysproxy?off=1")) >> off;
    EXPECT_EQ(off["systemProxy"].asString(), "off") << off.toStyledString();
    EXPECT_EQ(off["restored"].size(), 3u);
    EXPECT_EQ(Settings(), before_);
    EXPECT_EQ(Api("/proxy.pac").find("SOCKS"), std::string::npos);
}

// The client ending puts the settings back (last: the model ends here).
TEST_F(SystemProxyWithModel, TheClientEndingPutsTheSettingsBack) {
    ASSERT_FALSE(BindAndSwitchOn().empty());
    model_->Shutdown();
    EXPECT_EQ(Settings(), before_);
    EXPECT_FALSE(fs::exists(folder_ / "system_proxy.json"));
}

}  // namespace
