// The window after the service forgot the session, as a user meets it: without a remembered
// password the login card comes back with the reason and the e-mail filled in, the user types the
// password, and the relay the sign-in restored serves throughout; with "Remember password" ticked
// the window signs in again by itself and says so. The service is restarted on its ports each time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "e2e/client/first_use_fixture.h"
#include "forwarding/port_probe.h"
#include "forwarding/saved_forwards.h"
#include "integration/forwarding/session_driver.h"

namespace tarvel::testing {
namespace {

const std::string kPage = "tarvel-sim origin page\n";

class ExpiredSession : public FirstUse {
protected:
    static std::string Through(uint16_t port) {
        return RunCommand("curl -s --max-time 20 -x http://127.0.0.1:" + std::to_string(port) + " http://" +
                          Sim().Origin() + "/ 2>/dev/null");
    }
    size_t InLog(const std::string& text) const {
        const std::string log = Log();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
        return count;
    }
    // A simulator whose certificate authority outlives its restarts (the program was started
    // trusting it); the suite's own comes back after the test.
    void StartRestartableSim() {
        std::filesystem::create_directories(root_ + "/certs");
        simArgs_ = {"--cert-dir", root_ + "/certs"};
        Sim().Stop();
        StartSim(simArgs_);
        ASSERT_TRUE(Sim().Running());
    }
    void TearDown() override {
        FirstUse::TearDown();
        if (simArgs_.empty()) return;
        Sim().Stop();
        StartSim();
    }
    // The service restarts and has forgotten every session; the caption's refresh asks it for the
    // account.
    void ServiceRestartsAndTheUserRefreshes() {
        // What the last sign-in started has been answered: a request cut by the restart would be
        // told as the service out of reach, which it then was.
        for (const char* path : {api::path::kCountries, api::path::kSiteConfig, api::path::kHeartbeat, kWhitelistList}) {
            ASSERT_TRUE(WaitForRequests(path, 1)) << path << "\n" << Log();
        }
        ASSERT_TRUE(WaitUntil([] {
            const auto all = Requests();
            return std::all_of(all.begin(), all.end(), [](const Json::Value& r) { return r["end_ms"].asInt64() >= 0; });
        })) << "the service still answers a request";
        ASSERT_NO_FATAL_FAILURE(RestartOnSamePorts(simArgs_));
        ASSERT_TRUE(CXdotool::Click(main_, Points().captionRefresh));
    }

    std::vector<std::string> simArgs_;
};

// In both languages (the desktop's, nothing saved): the card's reason and the toast in the
// window's language.
TEST_F(ExpiredSession, TheLoginCardAsksAgainWhileTheRelayServes) {
    struct Case {
        const char* lang;
        const char* reason;
        const char* again;
        const char* shot;
    };
    const Case cases[] = {
        {"en_US.UTF-8", "your sign-in expired; sign in again", "Your sign-in expired; signing in again", "login_expired_en"},
        {"zh_CN.UTF-8", "登录已过期，请重新登录", "登录已过期，正在重新登录", "login_expired_cn"},
    };
    ASSERT_NO_FATAL_FAILURE(StartRestartableSim());
    const char* lang = std::getenv("LANG");
    const std::string savedLang = lang ? lang : "";
    // A forward saved by an earlier run, inside the default range: the sign-in restores it.
    const uint16_t port = FindFreeBlock(1, 30000, 31500);
    const std::string upstream = Sim().Socks5();
    ASSERT_TRUE(forwarding::WriteForwardsFile(
        root_ + "/program/" + forwarding::ForwardsFileName("10086"),
        forwarding::WriteForwardRecords({{{"ip", upstream.substr(0, upstream.find(':'))},
                                          {"port", upstream.substr(upstream.find(':') + 1)},
                                          {"listenAddr", "127.0.0.1"},
                                          {"listenPort", std::to_string(port)},
                                          {"username", "tarvel-demo"},
                                          {"password", "px-demo-5521"}}})));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", c.lang, 1);
        ASSERT_TRUE(Control("POST", "/control/reset")["ok"].asBool());
        ASSERT_NO_FATAL_FAILURE(StartAtLogin());
        ASSERT_NO_FATAL_FAILURE(SignInWithKeyboard());
        ASSERT_TRUE(WaitUntil([&] { return Through(port) == kPage; })) << Log();

        // Not remembered: the card, with the reason and the e-mail; the relay keeps serving (once the
        // service's upstream proxy is back with it).
        ASSERT_NO_FATAL_FAILURE(ServiceRestartsAndTheUserRefreshes());
        ASSERT_TRUE(WaitUntil([&] {
            return InLog("login window shown: the sign-in of demo@tarvel.test expired (\"" + std::string(c.reason) +
                         "\")") == 1;
        })) << Log();
        EXPECT_EQ(Through(port), kPage) << "the relay stopped with the session";
        EXPECT_TRUE(Toasts().empty()) << "a refusal was told besides the card: " << Toasts().front();
        Shot(main_, c.shot);  // (the password's cursor blinks: the window never rests)

        // The user types the password (the focus is on it), ticks "Remember password" and signs in.
        ASSERT_TRUE(CXdotool::Run({"mousemove", "--window", std::to_string(main_), "40", "40"}));
        ASSERT_TRUE(CXdotool::Type("demo1234"));
        ASSERT_TRUE(CXdotool::Key("Tab"));
        ASSERT_TRUE(CXdotool::Key("space"));
        ASSERT_TRUE(CXdotool::Key("shift+Tab"));
        ASSERT_TRUE(CXdotool::Key("Return"));
        ASSERT_TRUE(WaitUntil([&] { return InLog("signed in, account id") == 2; })) << Log();
        EXPECT_EQ(Requests(kLogin).size(), 1u);
        EXPECT_EQ(Through(port), kPage);

        // Remembered now: the window signs in again by itself and says so; no card.
        ASSERT_NO_FATAL_FAILURE(ServiceRestartsAndTheUserRefreshes());
        ASSERT_TRUE(WaitUntil([&] { return InLog("signed in, account id") == 3; })) << Log();
        EXPECT_EQ(Toasts(), std::vector<std::string>{c.again});
        EXPECT_EQ(Requests(kLogin).size(), 1u);
        EXPECT_EQ(InLog("login window shown: the sign-in of"), 1u);
        EXPECT_EQ(Through(port), kPage);
        // Neither sign-in restored the relay anew beside the running one.
        EXPECT_EQ(Log().find("not restored"), std::string::npos) << Log();

        EndProcess(pid_);
        std::filesystem::remove_all(root_ + "/program/log");
        std::filesystem::remove(root_ + "/program/user.ini");
    }
    savedLang.empty() ? ::unsetenv("LANG") : ::setenv("LANG", savedLang.c_str(), 1);
}

}  // namespace
}  // namespace tarvel::testing
