// The installed program under Xvfb as a new user meets it, driven only with real X input
// (xdotool moves the pointer, clicks and types; no call into the program):
//   - a keyboard-only sign-in: the e-mail field has the focus at start, Tab goes on to the
//     password, Enter signs in;
//   - the language list drops down under its button, inside the main window (its geometry read
//     from X);
//   - Escape closes the port forward page;
//   - a click outside closes the bind menu; "Connect" says where the proxy was bound, and a second
//     "Connect" of the same proxy says where it is bound already;
//   - a port another program uses is not taken, a port bound to another proxy is replaced only
//     after the user says yes;
//   - a failed "Refresh" says why in a toast: the service's refusal, or that it cannot be reached
//     (the service stopped);
//   - failed requests after answers that held the proxy password leave it nowhere in the log.
// What the window shows is read from the screen (xwininfo, screen pixels) and, for the toasts'
// texts, from the program's log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <regex>

#include "e2e/client/first_use_fixture.h"
#include "support/secret_in_logs.h"

using namespace tarvel;
using namespace tarvel::testing;

namespace {

TEST_F(FirstUse, KeyboardSignInThenTheLanguageListDropsUnderItsButton) {
    ASSERT_NO_FATAL_FAILURE(StartAtLogin());
    ASSERT_NO_FATAL_FAILURE(SignInWithKeyboard());
    const std::vector<Json::Value> logins = Requests(kLogin);
    ASSERT_EQ(logins.size(), 1u) << "typing at start went elsewhere, or Enter signed in twice";

    const SPoints& p = Points();
    EXPECT_TRUE(ViewableChildren(main_, p.languageListSize).empty()) << "the language list is open before the click";
    ASSERT_TRUE(CXdotool::Click(main_, p.languageButton.center()));
    // Shown, and placed: the same place twice in a row (a busy X server may show a window a moment
    // before it takes its place).
    std::vector<SChild> lists;
    QRect last;
    ASSERT_TRUE(WaitUntil([&] {
        lists = ViewableChildren(main_, p.languageListSize);
        const QRect now = lists.size() == 1 ? lists.front().screenRect : QRect();
        const bool settled = !now.isNull() && now == last;
        last = now;
        return settled;
    }, std::chrono::seconds(10)))
        << "no language list window";
    ASSERT_EQ(lists.size(), 1u);
    const QRect list = lists.front().screenRect;
    const QRect button(OnScreen(p.languageButton.topLeft()), p.languageButton.size());
    // Under its button: it starts a little left of the button, right below it, and covers it
    // horizontally; and it lies wholly inside the main window.
    EXPECT_GE(list.top(), button.top() + button.height() / 2) << "list " << list.y() << ", button " << button.y();
    EXPECT_LE(list.top(), button.bottom() + 4);
    EXPECT_LE(list.left(), button.left());
    EXPECT_GE(list.left(), button.left() - (list.width() - button.width()));
    EXPECT_GE(list.right(), button.right() - 4);
    EXPECT_TRUE(screen_.contains(list)) << "main " << screen_.x() << "," << screen_.y() << " list " << list.x() << ","
                                        << list.y();
    Shot(main_, "language_list_en");

    // Escape closes it again.
    ASSERT_TRUE(CXdotool::Key("Escape"));
    EXPECT_TRUE(WaitUntil([&] { return ViewableChildren(main_, p.languageListSize).empty(); }, std::chrono::seconds(10)))
        << "Escape left the language list open";
}

TEST_F(FirstUse, EscapeClosesThePortForwardPage) {
    ASSERT_NO_FATAL_FAILURE(StartAtLogin());
    ASSERT_NO_FATAL_FAILURE(SignInWithKeyboard());
    const SPoints& p = Points();
    const QRect page(OnScreen(p.portPage.topLeft()), p.portPage.size());
    const std::string before = WaitForRest(page);
    ASSERT_FALSE(before.empty()) << "no screen capture (imagemagick's import)";

    // Open, the page covers its rectangle with other pixels; closed, the window shows again what
    // it showed before (the shadow behind the page is gone with it).
    double differ = 0;
    ASSERT_TRUE(CXdotool::Click(main_, p.portPageButton));
    ASSERT_TRUE(WaitUntil([&] { return (differ = Differing(before, ScreenPixels(page))) > 0.2; }, std::chrono::seconds(10)))
        << "the port forward page did not open: " << differ;
    ASSERT_TRUE(CXdotool::Key("Escape"));
    EXPECT_TRUE(WaitUntil([&] { return (differ = Differing(before, ScreenPixels(page))) < 0.01; }, std::chrono::seconds(10)))
        << "Escape did not close the port forward page: " << differ;
}

TEST_F(FirstUse, AClickOutsideClosesTheBindMenuAndBindsAreToldInToasts) {
    ASSERT_NO_FATAL_FAILURE(StartAtLogin());
    ASSERT_NO_FATAL_FAILURE(SignInWithKeyboard());
    const SPoints& p = Points();
    ASSERT_NO_FATAL_FAILURE(GetTheStaticList());

    auto openMenu = [&]() -> Window {
        if (!CXdotool::Run({"mousemove", "--window", std::to_string(main_), std::to_string(p.firstProxyRow.x()),
                            std::to_string(p.firstProxyRow.y()), "click", "3"})) {
            return 0;
        }
        std::vector<Window> menus;
        WaitUntil([&] { return !(menus = OtherWindows()).empty(); }, std::chrono::seconds(10));
        return menus.empty() ? 0 : menus.front();
    };
    Window menu = openMenu();
    ASSERT_NE(menu, 0u) << "right-click on a proxy opened no menu\n" << Log();
    // A click outside the menu, on the caption of the main window, closes it.
    ASSERT_TRUE(CXdotool::Click(main_, p.captionTitle));
    EXPECT_TRUE(WaitUntil([&] { return OtherWindows().empty(); }, std::chrono::seconds(10)))
        << "a click outside left the bind menu open";
    // So does a click beside the main window, on the desktop.
    menu = openMenu();
    ASSERT_NE(menu, 0u);
    ASSERT_TRUE(CXdotool::Run({"mousemove", "5", "5", "click", "1"}));
    EXPECT_TRUE(WaitUntil([&] { return OtherWindows().empty(); }, std::chrono::seconds(10)))
        << "a click on the desktop left the bind menu open";

    // "Connect" (the menu's first item) binds and says where.
    const size_t toastsBefore = Toasts().size();
    menu = openMenu();
    ASSERT_NE(menu, 0u);
    ASSERT_TRUE(CXdotool::Click(menu, QPoint(40, 6 + 13)));
    ASSERT_TRUE(WaitUntil([&] { return Toasts().size() > toastsBefore; }, std::chrono::seconds(10))) << Log();
    ASSERT_EQ(Toasts().size(), toastsBefore + 1) << Log();
    const std::string bound = Toasts().back();
    EXPECT_TRUE(std::regex_match(bound, std::regex("127\\.0\\.0\\.1:30\\d\\d\\d → [0-9.]+ \\(.+\\)"))) << bound;
    Shot(main_, "bind_toast_en");
    // The same proxy again: not bound twice, the toast names the port it has.
    const std::string port = bound.substr(0, bound.find(' '));
    menu = openMenu();
    ASSERT_NE(menu, 0u);
    ASSERT_TRUE(CXdotool::Click(menu, QPoint(40, 6 + 13)));
    ASSERT_TRUE(WaitUntil([&] { return Toasts().size() > toastsBefore + 1; }, std::chrono::seconds(10))) << Log();
    EXPECT_NE(Toasts().back().find("is already bound to " + port), std::string::npos) << Toasts().back();
}

TEST_F(FirstUse, ABusyPortIsNotTakenAndABindingIsReplacedOnlyWhenTheUserAgrees) {
    // The port list shows 15 rows without scrolling: this test takes the first free port of them
    // (others on this machine may hold some) as another program would.
    constexpr int kVisibleRows = 15;
    const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(busy, 0);
    std::unique_ptr<const int, void (*)(const int*)> closer(&busy, [](const int* fd) { ::close(*fd); });
    int busyPort = 0;
    for (int port = 30000; port < 30000 + kVisibleRows && busyPort == 0; ++port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(busy, 1) == 0) busyPort = port;
    }
    if (busyPort == 0) GTEST_SKIP() << "no free port among the first " << kVisibleRows << " of the range";

    ASSERT_NO_FATAL_FAILURE(StartAtLogin());
    ASSERT_NO_FATAL_FAILURE(SignInWithKeyboard());
    const SPoints& p = Points();
    ASSERT_NO_FATAL_FAILURE(GetTheStaticList());

    // Opens the bind menu on proxy row `row`; with a port, then its port list and that port's row.
    std::vector<Window> menuLevels;  // the windows of the menu, which may linger a moment closed
    auto bind = [&](int row, int port) {
        const QPoint at = p.firstProxyRow + QPoint(0, row * p.proxyRowHeight);
        ASSERT_TRUE(CXdotool::Run({"mousemove", "--window", std::to_string(main_), std::to_string(at.x()),
                                   std::to_string(at.y()), "click", "3"}));
        std::vector<Window> levels;
        ASSERT_TRUE(WaitUntil([&] { return !(levels = OtherWindows()).empty(); }, std::chrono::seconds(10)));
        const Window menu = levels.front();
        menuLevels = {menu};
        if (port == 0) {
            ASSERT_TRUE(CXdotool::Click(menu, QPoint(40, 6 + 13)));  // "Connect"
            return;
        }
        ASSERT_TRUE(CXdotool::Run({"mousemove", "--window", std::to_string(menu), "40", std::to_string(6 + 26 + 13)}));
        ASSERT_TRUE(WaitUntil([&] { return (levels = OtherWindows()).size() == 2; }, std::chrono::seconds(10)))
            << "the port list did not open";
        const Window sub = levels[0] == menu ? levels[1] : levels[0];
        menuLevels.push_back(sub);
        ASSERT_TRUE(CXdotool::Click(sub, QPoint(40, 6 + 13 + 26 * (port - 30000))));
    };
    auto nextToast = [&](size_t count) {
        EXPECT_TRUE(WaitUntil([&] { return Toasts().size() > count; }, std::chrono::seconds(10))) << Log();
        return Toasts().size() > count ? Toasts()[count] : std::string();
    };
    ASSERT_NO_FATAL_FAILURE(bind(0, busyPort));
    EXPECT_EQ(nextToast(0), "Port " + std::to_string(busyPort) + " is in use by another program");
    EXPECT_TRUE(WaitUntil([&] { return OtherWindows().empty(); }, std::chrono::seconds(10)));

    // Row 0 goes to a free port; row 1 asked onto that port asks first: Escape keeps the binding ...
    ASSERT_NO_FATAL_FAILURE(bind(0, 0));
    const std::string first = nextToast(1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first, m, std::regex("127\\.0\\.0\\.1:(\\d+) → .*"))) << first;
    const int bound = std::stoi(m[1]);
    if (bound >= 30000 + kVisibleRows) GTEST_SKIP() << "the bound port is beyond the port list's first rows";
    ASSERT_NO_FATAL_FAILURE(bind(1, bound));
    // The question: a window of the program that is none of the menu's.
    Window question = 0;
    auto findQuestion = [&] {
        question = 0;
        for (Window w : OtherWindows()) {
            if (std::find(menuLevels.begin(), menuLevels.end(), w) == menuLevels.end()) question = w;
        }
        return question != 0;
    };
    ASSERT_TRUE(WaitUntil(findQuestion, std::chrono::seconds(10))) << "no question before replacing the binding";
    ASSERT_NO_FATAL_FAILURE(TakeKeys(question));
    ASSERT_TRUE(CXdotool::Key("Escape"));
    ASSERT_TRUE(WaitUntil([&] { return OtherWindows().empty(); }, std::chrono::seconds(10))) << "the question stayed";
    (void)WaitForRest(QRect(screen_.topLeft(), screen_.size()));  // what the answer did is done
    EXPECT_EQ(Toasts().size(), 2u) << "the binding was replaced without the user's yes: " << Toasts().back();
    // ... so does Enter (No is the default) ...
    ASSERT_NO_FATAL_FAILURE(bind(1, bound));
    ASSERT_TRUE(WaitUntil(findQuestion, std::chrono::seconds(10)));
    ASSERT_NO_FATAL_FAILURE(TakeKeys(question));
    ASSERT_TRUE(CXdotool::Key("Return"));
    ASSERT_TRUE(WaitUntil([&] { return OtherWindows().empty(); }, std::chrono::seconds(10))) << "the question stayed";
    (void)WaitForRest(QRect(screen_.topLeft(), screen_.size()));
    EXPECT_EQ(Toasts().size(), 2u) << "Enter replaced the binding: " << Toasts().back();
    // ... and Yes (Tab from No, then Space) replaces it.
    ASSERT_NO_FATAL_FAILURE(bind(1, bound));
    ASSERT_TRUE(WaitUntil(findQuestion, std::chrono::seconds(10)));
    ASSERT_NO_FATAL_FAILURE(TakeKeys(question));
    ASSERT_TRUE(CXdotool::Key("Tab"));
    ASSERT_TRUE(CXdotool::Key("space"));
    const std::string replaced = nextToast(2);
    EXPECT_EQ(replaced.rfind("127.0.0.1:" + std::to_string(bound) + " → ", 0), 0u) << replaced;
    EXPECT_NE(replaced, first) << "the other proxy's country should show";
}

TEST_F(FirstUse, WithNoLanguageSavedAChineseDesktopStartsInChinese) {
    struct SCase {
        const char* lang;
        const char* shown;
    } cases[] = {{"zh_CN.UTF-8", "简体中文"}, {"de_DE.UTF-8", "English"}};
    const char* lcAll = std::getenv("LC_ALL");
    const char* lang = std::getenv("LANG");
    const std::string savedAll = lcAll ? lcAll : "", savedLang = lang ? lang : "";
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.lang);
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", c.lang, 1);
        ASSERT_NO_FATAL_FAILURE(StartAtLogin());
        EXPECT_NE(Log().find("the desktop's language " + std::string(c.lang).substr(0, 5) + " gives " + c.shown),
                  std::string::npos)
            << Log();
        EndProcess(pid_);
        std::filesystem::remove_all(root_ + "/program/log");
    }
    savedAll.empty() ? ::unsetenv("LC_ALL") : ::setenv("LC_ALL", savedAll.c_str(), 1);
    savedLang.empty() ? ::unsetenv("LANG") : ::setenv("LANG", savedLang.c_str(), 1);
}

TEST_F(FirstUse, AFailedRefreshSaysWhyInAToast) {
    ASSERT_NO_FATAL_FAILURE(StartAtLogin());
    ASSERT_NO_FATAL_FAILURE(SignInWithKeyboard());
    const SPoints& p = Points();
    // Where toasts show: a strip across the middle of the window, 137 pixels above its bottom.
    const QRect strip(screen_.left() + screen_.width() / 2 - 60, screen_.bottom() + 1 - 137 + 8, 120, 16);
    const std::string before = WaitForRest(strip);

    // A refusal shows the service's message, or its code when it has none.
    struct SRefusal {
        const char* msg;
        const char* shown;
    } refusals[] = {{"The list is resting", "The list is resting"}, {"", "The service refused the request (code 503)"}};
    for (const SRefusal& r : refusals) {
        Json::Value answer(Json::objectValue);
        answer["path"] = kDatacenterList;
        answer["code"] = 503;
        answer["msg"] = r.msg;
        Next(answer);
        const size_t count = Toasts().size();
        ASSERT_TRUE(CXdotool::Click(main_, p.refresh));
        ASSERT_TRUE(WaitUntil([&] { return Toasts().size() > count; }, std::chrono::seconds(20))) << Log();
        EXPECT_EQ(Toasts().back(), r.shown);
    }
    EXPECT_TRUE(WaitUntil([&] { return ScreenPixels(strip) == before; }, std::chrono::seconds(10)))
        << "their toasts stayed";
    const size_t toastsBefore = Toasts().size();

    Sim().Stop();
    ASSERT_TRUE(CXdotool::Click(main_, p.refresh));
    ASSERT_TRUE(WaitUntil([&] { return Toasts().size() > toastsBefore; }, std::chrono::seconds(30)))
        << "no toast after a failed Refresh\n" << Log();
    EXPECT_NE(Toasts().back().find("cannot be reached"), std::string::npos) << Toasts().back();
    EXPECT_GT(Differing(before, ScreenPixels(strip)), 0.2) << "the toast is not on the screen";
}

// The list the window shows holds every proxy's password; then each request the user can ask
// again fails in each way (refused, unreadable, closed, the service gone). The log folder holds
// the password nowhere, plain or enciphered with the built-in key: failures are logged as their
// kind, the service's code and its message.
TEST_F(FirstUse, FailedRequestsLeaveNoProxyPasswordInTheLog) {
    ASSERT_NO_FATAL_FAILURE(StartAtLogin());
    ASSERT_NO_FATAL_FAILURE(SignInWithKeyboard());
    const SPoints& p = Points();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(CXdotool::Click(main_, p.startProxy));
    ASSERT_TRUE(WaitForRequests(kDatacenterList, 1)) << Log();
    std::this_thread::sleep_for(std::chrono::seconds(1));

    Json::Value refused, unreadable, dropped;
    refused["code"] = "503";
    refused["msg"] = "resting";
    unreadable["status"] = 502;
    unreadable["body"] = "<html>bad gateway</html>";
    dropped["drop"] = true;
    const std::pair<const char*, QPoint> requests[] = {{kDatacenterList, p.refresh},
                                                       {api::path::kUserInfo, p.captionRefresh}};
    for (const auto& [path, button] : requests) {
        for (Json::Value failure : {refused, unreadable, dropped}) {
            failure["path"] = path;
            Next(failure);
            const size_t count = Toasts().size();
            ASSERT_TRUE(CXdotool::Click(main_, button));
            ASSERT_TRUE(WaitUntil([&] { return Toasts().size() > count; }, std::chrono::seconds(30)))
                << path << "\n" << Log();
        }
    }
    Sim().Stop();
    const size_t count = Toasts().size();
    ASSERT_TRUE(CXdotool::Click(main_, p.refresh));
    ASSERT_TRUE(WaitUntil([&] { return Toasts().size() > count; }, std::chrono::seconds(30))) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("refused (code 503): resting"), std::string::npos) << log;
    EXPECT_NE(log.find("unreadable answer: the service answered HTTP 502"), std::string::npos) << log;
    EndProcess(pid_);

    EXPECT_GT(tarvel::testing::ExpectSecretInNoFile(root_ + "/program/log", "px-demo-5521"), 0u);
}

}  // namespace
