// The installed program under Xvfb, driven from outside like a user does it (xdotool clicks and
// keys at points computed from the real layouts):
//   - a sign-in elsewhere (heartbeat answer "221") restarts the program with "change"; the new copy
//     shows the tip before its login window, and that login window signs in again;
//   - the window demo of ./run.sh (scripts/demo-window.sh) comes up, signs in the demo account,
//     follows the client when it restarts itself after a sign-out, and on SIGTERM stops every
//     copy of the client and the simulated service it started.
// The program is observed through its log, the simulator's request record and /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <regex>

#include "e2e/client/program_under_xvfb.h"
#include "ui/main_dlg.h"

using namespace tarvel;
using namespace tarvel::testing;

namespace {

constexpr const char* kLoginPath = "/web_v1/user/login";
constexpr const char* kHeartbeatPath = "/web_v1/ip-proxy/heartbeat";
constexpr const char* kCountriesPath = "/web_v1/ip-proxy/get-country";
constexpr const char* kWhitelistPath = "/web_v1/whitelist-account/list";
constexpr const char* kLogoutPath = "/web_v1/user/logout";

// Where a user clicks, computed by the toolkit from the program's own layouts (in this process, on
// the offscreen platform): points in the coordinates of the program's X windows.
struct SPoints {
    QSize mainSize, tipSize;
    // In the main window: the login overlay sits on the client area the shadow covers.
    QPoint loginUser, loginPassword, loginButton;
    QPoint accountIcon, logOut;
    // In the tip window.
    QPoint tipButton;
};

SPoints ComputePoints() {
    SPoints p;
    auto main = std::make_unique<toolkit::CHostWnd>(QStringLiteral("LAYOUT:XML_MAINWND"));
    auto login = std::make_unique<toolkit::CHostWnd>(QStringLiteral("LAYOUT:dlg_login"));
    auto account = std::make_unique<toolkit::CHostWnd>(QStringLiteral("LAYOUT:page_username"));
    auto tip = std::make_unique<toolkit::CHostWnd>(QStringLiteral("LAYOUT:dlg_tip"));
    for (auto* window : {main.get(), login.get(), account.get(), tip.get()}) {
        EXPECT_TRUE(window->Create(nullptr)) << window->LayoutId().toStdString();
    }
    p.mainSize = main->size();
    p.tipSize = tip->size();
    toolkit::CControl* shadow = main->FindChildByName(QStringLiteral("name_shadow_bg"));
    EXPECT_NE(shadow, nullptr);
    const QPoint loginOrigin = shadow ? shadow->WindowRect().topLeft() : QPoint();
    p.loginUser = loginOrigin + Centre(*login, "name_login_username");
    p.loginPassword = loginOrigin + Centre(*login, "name_login_password");
    p.loginButton = loginOrigin + Centre(*login, "name_login_btn");
    p.accountIcon = Centre(*main, "name_caption_username_icon");
    p.logOut = ui::CMainDlg::kAccountPageOrigin + Centre(*account, "name_log_out");
    p.tipButton = Centre(*tip, "name_tip_btn");
    return p;
}

const SPoints& Points() {
    static const SPoints points = ComputePoints();
    return points;
}

Window WaitForMainWindow(pid_t pid) { return WaitForWindowOfSize(pid, Points().mainSize); }

// Types the account into the login window over main window and presses "Login".
void SignInThroughWindow(Window main, const std::string& email, const std::string& password) {
    const SPoints& p = Points();
    ASSERT_TRUE(CXdotool::Click(main, p.loginUser));
    ASSERT_TRUE(CXdotool::Key("ctrl+a"));  // replaces a remembered address
    ASSERT_TRUE(CXdotool::Type(email));
    ASSERT_TRUE(CXdotool::Click(main, p.loginPassword));
    ASSERT_TRUE(CXdotool::Key("ctrl+a"));
    ASSERT_TRUE(CXdotool::Type(password));
    ASSERT_TRUE(CXdotool::Click(main, p.loginButton));
}

// Requests of a service's record for path (all when empty), and those it answered with code.
std::vector<Json::Value> RequestsIn(const Json::Value& state, const std::string& path) {
    std::vector<Json::Value> found;
    for (const Json::Value& r : state["requests"]) {
        if (path.empty() || r["path"].asString() == path) found.push_back(r);
    }
    return found;
}
size_t AnsweredWith(const std::vector<Json::Value>& requests, int code) {
    size_t n = 0;
    for (const Json::Value& r : requests) {
        const Json::Value& c = r["code"];
        const bool same = c.isIntegral() ? c.asInt() == code : c.isString() && c.asString() == std::to_string(code);
        n += same && r["end_ms"].asInt64() >= 0 ? 1 : 0;
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Restart after "signed in elsewhere", with the simulator of the suite.

TEST_F(CProgramUnderXvfb, SignedInElsewhereRestartsWithChangeAndTheNewCopyShowsTheTipBeforeItsLogin) {
    const SPoints& p = Points();
    // The beat that follows the sign-in at once is answered "221".
    Json::Value elsewhere(Json::objectValue);
    elsewhere["path"] = kHeartbeatPath;
    elsewhere["code"] = 221;
    elsewhere["msg"] = "Your account has been signed in on another device";
    Next(elsewhere);

    const pid_t first = StartProgram();
    ASSERT_GT(first, 0);
    const Window firstWindow = WaitForMainWindow(first);
    ASSERT_NE(firstWindow, 0u) << "the program showed no main window";
    ASSERT_TRUE(WaitUntil([&] { return Log().find("login window shown") != std::string::npos; })) << Log();
    SignInThroughWindow(firstWindow, "demo@tarvel.test", "demo1234");

    // The old process ends by itself with 0 ...
    int code = -1;
    ASSERT_TRUE(platform::WaitProcess(first, std::chrono::seconds(30), &code)) << "the first copy did not end\n" << Log();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(AnsweredWith(Requests(kLoginPath), 200), 1u);
    EXPECT_EQ(AnsweredWith(Requests(kHeartbeatPath), 221), 1u);

    // ... after starting the same program file with "change" as its only argument.
    pid_t next = 0;
    ASSERT_TRUE(WaitUntil([&] {
        for (pid_t pid : ProcessesRunning(program_)) {
            if (Argv(pid) == std::vector<std::string>{program_, "change"}) next = pid;
        }
        return next != 0;
    })) << "no copy runs with \"change\"";
    const std::string marker = "restarting with \"change\" as process " + std::to_string(next);
    ASSERT_NE(Log().find(marker), std::string::npos) << Log();
    auto afterRestart = [&] {
        const std::string log = Log();
        return log.substr(log.find(marker));
    };

    // The new copy's first window over its main window is the tip, page 1; its login window waits.
    Window tip = 0;
    ASSERT_TRUE(WaitUntil([&] { return (tip = WindowOfSize(next, p.tipSize)) != 0; })) << "no tip\n" << Log();
    EXPECT_NE(WindowOfSize(next, p.mainSize), 0u) << "the tip has no main window under it";
    const std::string tipShown = "tip page 1 shown before the login window";
    ASSERT_TRUE(WaitUntil([&] { return afterRestart().find(tipShown) != std::string::npos; })) << afterRestart();
    EXPECT_EQ(afterRestart().find("login window shown"), std::string::npos) << afterRestart();
    EXPECT_EQ(Requests(kLoginPath).size(), 1u);

    // "Sure" ends the tip; then the login window comes.
    ASSERT_TRUE(CXdotool::Click(tip, p.tipButton));
    ASSERT_TRUE(WaitUntil([&] { return afterRestart().find("login window shown") != std::string::npos; }))
        << afterRestart();
    const std::string log = afterRestart();
    EXPECT_LT(log.find(tipShown), log.find("tip page 1 closed"));
    EXPECT_LT(log.find("tip page 1 closed"), log.find("login window shown"));
    EXPECT_TRUE(WaitUntil([&] { return WindowOfSize(next, p.tipSize) == 0; })) << "the tip stayed";

    // That login window is the real one: the account signs in again through it.
    const Window nextWindow = WindowOfSize(next, p.mainSize);
    ASSERT_NE(nextWindow, 0u);
    SignInThroughWindow(nextWindow, "demo@tarvel.test", "demo1234");
    EXPECT_TRUE(WaitUntil([&] { return AnsweredWith(Requests(kLoginPath), 200) == 2; })) << afterRestart();
    EXPECT_TRUE(WaitUntil([&] { return AnsweredWith(Requests(kHeartbeatPath), 200) == 1; }))
        << "the new session does not beat";
    EXPECT_NE(afterRestart().find("signed in, account id"), std::string::npos);
    EXPECT_TRUE(platform::ProcessExists(next));
    EXPECT_EQ(Log().find("demo1234"), std::string::npos) << "the password reached the log";
}

// ---------------------------------------------------------------------------------------------
// The window demo of ./run.sh.

class DemoWindowScript : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NoDisplay().empty()) GTEST_SKIP() << NoDisplay();
        char pattern[] = "/tmp/tarvel-demo-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        demo_ = root_ + "/demo";
    }
    void TearDown() override {
        if (script_ > 0) {
            // Whatever happened above: the script's whole group, then what it left.
            ::kill(-script_, SIGKILL);
            platform::WaitProcess(script_, std::chrono::seconds(5));
        }
        if (!demo_.empty()) {
            for (pid_t pid : ProcessesRunning(demo_ + "/tarvel")) EndProcess(pid);
            for (pid_t pid : ProcessesMentioning(demo_ + "/sim.ready")) EndProcess(pid);
        }
        ReapEnded();
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    // The simulator's record of requests (null when it does not answer).
    Json::Value SimState() const {
        const std::string ready = ReadFile(demo_ + "/sim.ready");
        std::smatch m;
        if (!std::regex_search(ready, m, std::regex("control=127\\.0\\.0\\.1:([0-9]+)"))) return {};
        std::string body;
        if (sim::PlainHttpRequest(std::stoi(m[1]), "GET", "/control/state", "", "", &body, 5000) != 200) return {};
        Json::Value state;
        Json::Reader().parse(body, state);
        return state;
    }
    std::vector<pid_t> Clients() const { return ProcessesRunning(demo_ + "/tarvel"); }
    std::vector<pid_t> Simulators() const { return ProcessesMentioning(demo_ + "/sim.ready"); }

    // Runs scripts/demo-window.sh as ./run.sh does with a display, its output in output_.
    void StartScript() {
        output_ = root_ + "/script.out";
        const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        ::setenv("BIN", TARVEL_BIN_DIR, 1);
        ::setenv("DEMO", demo_.c_str(), 1);
        // The script's own temporary folders (the instance lock's) stay in ours, removed even when
        // the script is killed.
        const std::string tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
        ::setenv("TMPDIR", root_.c_str(), 1);
        platform::SpawnOptions options;
        options.nullStdin = true;
        options.newProcessGroup = true;
        options.stdoutFd = out;
        options.stderrFd = out;
        std::string error;
        script_ = platform::SpawnProcess("/bin/bash", {std::string(TARVEL_SOURCE_DIR) + "/scripts/demo-window.sh"},
                                         options, &error);
        ::close(out);
        ::unsetenv("BIN");
        ::unsetenv("DEMO");
        if (tmp.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", tmp.c_str(), 1);
        }
        ASSERT_GT(script_, 0) << error;
    }
    std::string Output() const { return ReadFile(output_); }
    // The first copy of the client, once its main window shows; 0 when it does not come.
    pid_t WaitForClientWindow(Window* main) {
        pid_t client = 0;
        if (!WaitUntil([&] {
                const auto clients = Clients();
                client = clients.empty() ? 0 : clients.front();
                return client != 0;
            })) {
            return 0;
        }
        *main = WaitForMainWindow(client);
        return *main != 0 ? client : 0;
    }

    std::string root_, demo_, output_;
    pid_t script_ = -1;
};

TEST_F(DemoWindowScript, SignsInThroughTheWindowFollowsARestartAndStopsClientAndServiceOnSigterm) {
    const SPoints& p = Points();
    ASSERT_NO_FATAL_FAILURE(StartScript());

    // The script names the demo account and starts the client; its window comes up.
    std::smatch account;
    const std::regex accountLine("sign in with (\\S+@\\S+) / (\\S+)");
    std::string text;
    ASSERT_TRUE(WaitUntil([&] {
        text = Output();
        return std::regex_search(text, account, accountLine);
    })) << Output();
    const std::string email = account[1], password = account[2];
    Window main = 0;
    const pid_t client = WaitForClientWindow(&main);
    ASSERT_NE(client, 0) << Output();
    ASSERT_TRUE(WaitUntil([&] { return Logs(demo_).find("login window shown") != std::string::npos; })) << Logs(demo_);

    // Sign-in through the window: the service sees it succeed and the client goes on.
    SignInThroughWindow(main, email, password);
    ASSERT_TRUE(WaitUntil([&] {
        const Json::Value state = SimState();
        return AnsweredWith(RequestsIn(state, kLoginPath), 200) == 1 &&
               AnsweredWith(RequestsIn(state, kCountriesPath), 200) >= 1 &&
               AnsweredWith(RequestsIn(state, kHeartbeatPath), 200) >= 1 &&
               AnsweredWith(RequestsIn(state, kWhitelistPath), 200) >= 1;
    })) << SimState().toStyledString() << Output();

    // "Log out" on the account page restarts the client with "update"; the demo goes on with it.
    ASSERT_TRUE(CXdotool::Click(main, p.accountIcon));
    ASSERT_TRUE(CXdotool::Click(main, p.logOut));
    pid_t next = 0;
    ASSERT_TRUE(WaitUntil([&] {
        const auto clients = Clients();
        next = clients.size() == 1 && clients.front() != client ? clients.front() : 0;
        return next != 0 && Argv(next).size() == 2 && Argv(next)[1] == "update";
    })) << "no restarted copy\n" << Output() << Logs(demo_);
    EXPECT_EQ(AnsweredWith(RequestsIn(SimState(), kLogoutPath), 200), 1u);
    ASSERT_NE(WaitForMainWindow(next), 0u) << "the restarted copy shows no window";
    EXPECT_TRUE(WaitUntil([&] { return Output().find("restarted itself") != std::string::npos; }))
        << Output();
    int code = -1;
    EXPECT_FALSE(platform::WaitProcess(script_, std::chrono::milliseconds(0), &code)) << "the demo ended with the first copy";
    EXPECT_FALSE(SimState().isNull()) << "the demo stopped its service while the client runs";

    // SIGTERM ends the demo: no copy of the client and no simulator is left.
    ASSERT_EQ(Simulators().size(), 1u);
    ASSERT_EQ(::kill(script_, SIGTERM), 0);
    ASSERT_TRUE(platform::WaitProcess(script_, std::chrono::seconds(20), &code)) << "the demo did not end";
    script_ = -1;
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(Clients().empty()) << "a client copy was left running";
    EXPECT_TRUE(WaitUntil([&] { return Simulators().empty(); }, std::chrono::seconds(5)))
        << "the simulator was left running";
    EXPECT_EQ(Logs(demo_).find(password), std::string::npos) << "the password reached the log";
}

TEST_F(DemoWindowScript, TheServiceEndsWithTheScriptEvenWhenItCannotTrapTheSignal) {
    ASSERT_NO_FATAL_FAILURE(StartScript());
    Window main = 0;
    ASSERT_NE(WaitForClientWindow(&main), 0) << Output();
    ASSERT_EQ(Simulators().size(), 1u);
    ASSERT_EQ(::kill(script_, SIGKILL), 0);
    ASSERT_TRUE(platform::WaitProcess(script_, std::chrono::seconds(5)));
    script_ = -1;
    EXPECT_TRUE(WaitUntil([&] { return Simulators().empty(); }, std::chrono::seconds(5)))
        << "the simulator outlived the demo script";
}

}  // namespace

int main(int argc, char** argv) { return tarvel::testing::RunTestsUnderXvfb(argc, argv, "program_window_tests"); }
