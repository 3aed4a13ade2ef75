// What the tests of the program as a new user meets it share: points of the main window from its
// layout, child windows and screen pixels read from X, and a fixture that starts the program at its
// login window and signs in with the keyboard only.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <regex>
#include <sstream>

#include "api/endpoints.h"
#include "e2e/client/program_under_xvfb.h"
#include "toolkit/list_view.h"

namespace tarvel::testing {

using api::path::kDatacenterList;
using api::path::kLogin;
using api::path::kWhitelistList;

// Points of the main window (window coordinates) where a user clicks, from its layout.
struct SPoints {
    QSize mainSize, languageListSize, portPageSize;
    QRect languageButton, portPage;
    QPoint portPageButton, startProxy, refresh, firstProxyRow, captionTitle, captionRefresh;
    QPoint languageFirstEntry;  // in the language list's window
    int proxyRowHeight = 0;
};

inline const SPoints& Points() {
    static const SPoints points = [] {
        SPoints p;
        toolkit::CHostWnd main(QStringLiteral("LAYOUT:XML_MAINWND"));
        toolkit::CHostWnd page(QStringLiteral("LAYOUT:page_port_forward_list"));
        EXPECT_TRUE(main.Create(nullptr));
        EXPECT_TRUE(page.Create(nullptr));
        p.mainSize = main.size();
        p.portPageSize = page.size();
        p.portPage = QRect(QPoint((p.mainSize.width() - page.width()) / 2, (p.mainSize.height() - page.height()) / 2),
                           page.size());
        if (auto* list = main.FindChildByName(QStringLiteral("name_language_wnd"))) p.languageListSize = list->size();
        if (auto* button = main.FindChildByName(QStringLiteral("name_language_btn"))) p.languageButton = button->WindowRect();
        auto* languages = main.FindChildByName2<toolkit::CListView>(QStringLiteral("name_language_list"));
        if (auto* list = main.FindChildByName(QStringLiteral("name_language_wnd")); list && languages) {
            p.languageFirstEntry = languages->WindowRect().topLeft() - list->WindowRect().topLeft() +
                                   QPoint(languages->width() / 2, languages->ItemHeight() / 2);
        }
        p.portPageButton = Centre(main, "name_ProxyList_PortForwardList_btn");
        p.startProxy = Centre(main, "name_start_proxy_btn");
        p.refresh = Centre(main, "name_ProxyList_Refresh_btn");
        p.captionTitle = Centre(main, "name_caption_title");
        p.captionRefresh = Centre(main, "name_caption_refresh_btn");
        if (auto* list = main.FindChildByName2<toolkit::CListView>(QStringLiteral("name_proxy_list"))) {
            p.firstProxyRow = list->WindowRect().topLeft() + QPoint(80, list->ItemHeight() / 2);
            p.proxyRowHeight = list->ItemHeight();
        }
        return p;
    }();
    return points;
}

// A child window of parent, as xwininfo sees it.
struct SChild {
    unsigned long id = 0;
    QRect screenRect;
};

inline std::string RunTool(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// The viewable child windows of parent with the given size (screen rectangles from X).
inline std::vector<SChild> ViewableChildren(Window parent, const QSize& size) {
    std::vector<SChild> found;
    const std::string tree = RunTool("xwininfo -children -id " + std::to_string(parent) + " 2>/dev/null");
    const std::regex line("(0x[0-9a-f]+) .*: \\(.*\\)\\s+(\\d+)x(\\d+)\\+(-?\\d+)\\+(-?\\d+)\\s+\\+(-?\\d+)\\+(-?\\d+)");
    std::istringstream lines(tree);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        if (QSize(std::stoi(m[2]), std::stoi(m[3])) != size) continue;
        const std::string info = RunTool("xwininfo -id " + m[1].str() + " 2>/dev/null");
        if (info.find("Map State: IsViewable") == std::string::npos) continue;
        found.push_back({std::stoul(m[1].str(), nullptr, 16),
                         QRect(std::stoi(m[6]), std::stoi(m[7]), size.width(), size.height())});
    }
    return found;
}

// The screen's pixels in a rectangle (raw RGB), through ImageMagick's import.
inline std::string ScreenPixels(const QRect& r) {
    return RunTool("import -silent -window root -crop " + std::to_string(r.width()) + "x" + std::to_string(r.height()) +
                   "+" + std::to_string(r.x()) + "+" + std::to_string(r.y()) + " -depth 8 rgb:- 2>/dev/null");
}

// The share of pixels (0..1) that differ between two captures of one rectangle.
inline double Differing(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.size() < 3) return 1.0;
    size_t differ = 0;
    for (size_t i = 0; i + 2 < a.size(); i += 3) differ += a.compare(i, 3, b, i, 3) != 0 ? 1 : 0;
    return double(differ) / double(a.size() / 3);
}

// With TARVEL_SCREENSHOT_DIR set, a picture of a window goes there (README's pictures).
inline void Shot(Window window, const char* name) {
    const char* folder = std::getenv("TARVEL_SCREENSHOT_DIR");
    if (!folder || !*folder) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RunTool("import -silent -window " + std::to_string(window) + " '" + std::string(folder) + "/" + name + ".png'");
}

class FirstUse : public CProgramUnderXvfb {
protected:
    static void SetUpTestSuite() { CSimFixture::SetUpTestSuite(); }
    void SetUp() override {
        StartSim();  // a test may have stopped it
        CProgramUnderXvfb::SetUp();
    }

    // Starts the program and waits for its main window with the login window shown.
    void StartAtLogin() {
        pid_ = StartProgram();
        ASSERT_GT(pid_, 0);
        main_ = WaitForWindowOfSize(pid_, Points().mainSize);
        ASSERT_NE(main_, 0u) << "the program showed no main window";
        ASSERT_TRUE(WaitUntil([&] { return Log().find("login window shown") != std::string::npos; })) << Log();
        screen_ = CXdotool::Geometry(main_);
    }
    // Signs in with the keyboard only: the pointer rests on the window (no window manager gives
    // the focus here, so keys go to the window under the pointer), nothing is clicked.
    void SignInWithKeyboard() {
        ASSERT_TRUE(CXdotool::Run({"mousemove", "--window", std::to_string(main_), "40", "40"}));
        ASSERT_TRUE(CXdotool::Type("demo@tarvel.test"));
        ASSERT_TRUE(CXdotool::Key("Tab"));
        ASSERT_TRUE(CXdotool::Type("demo1234"));
        ASSERT_TRUE(CXdotool::Key("Return"));
        ASSERT_TRUE(WaitForRequests(kLogin, 1)) << Log();
        ASSERT_TRUE(WaitForRequests(kWhitelistList, 1)) << "the sign-in did not complete\n" << Log();
        // The service answering is not the window having taken it in: on a busy machine the login
        // card may still cover the window. The window says when it shows the account (its card is
        // gone by then), and its pixels come to rest.
        ASSERT_TRUE(WaitUntil([&] { return Log().find("signed in, account id") != std::string::npos; })) << Log();
        ASSERT_NO_FATAL_FAILURE(WaitForRest(QRect(screen_.topLeft(), screen_.size())));
    }
    // Presses "Get Static List" and waits until the list shows its rows.
    void GetTheStaticList() {
        const QRect rows(OnScreen(Points().firstProxyRow - QPoint(60, Points().proxyRowHeight / 2)),
                         QSize(600, Points().proxyRowHeight * 2));
        const std::string empty = WaitForRest(rows);
        ASSERT_TRUE(CXdotool::Click(main_, Points().startProxy));
        ASSERT_TRUE(WaitForRequests(kDatacenterList, 1)) << Log();
        ASSERT_TRUE(WaitUntil([&] { return ScreenPixels(rows) != empty; }, std::chrono::seconds(20))) << "no rows shown";
        (void)WaitForRest(rows);
    }
    // Waits until a screen rectangle shows the same pixels twice in a row, 200 ms apart (what the
    // window draws after an event has been drawn); returns them.
    std::string WaitForRest(const QRect& area) {
        std::string last, now;
        EXPECT_TRUE(WaitUntil([&] {
            now = ScreenPixels(area);
            const bool still = !now.empty() && now == last;
            last = now;
            if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return still;
        }, std::chrono::seconds(20)))
            << "the window kept changing";
        return now;
    }
    // Keys go to the window under the pointer here: once a new window has settled where it
    // shows, the pointer rests on it and a click on its margin makes it the one that types.
    void TakeKeys(Window window) {
        QRect last;
        ASSERT_TRUE(WaitUntil([&] {
            const QRect now = CXdotool::Geometry(window);
            const bool settled = now == last && !now.isEmpty();
            last = now;
            if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return settled;
        }, std::chrono::seconds(10)));
        ASSERT_TRUE(CXdotool::Click(window, QPoint(6, 6)));
    }
    // Screen point of a window point of the main window.
    QPoint OnScreen(const QPoint& p) const { return screen_.topLeft() + p; }
    // The texts of the toasts shown so far, from the log.
    std::vector<std::string> Toasts() const {
        std::vector<std::string> toasts;
        const std::string log = Log();
        const std::regex line("toast: (.*)  \\(ShowToast");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
            toasts.push_back((*it)[1]);
        }
        return toasts;
    }
    // Visible top-level windows of the program other than the main window (menus).
    std::vector<Window> OtherWindows() const {
        std::vector<Window> others;
        for (Window w : CXdotool::VisibleWindows(pid_)) {
            if (w != main_) others.push_back(w);
        }
        return others;
    }

    pid_t pid_ = 0;
    Window main_ = 0;
    QRect screen_;
};

}  // namespace tarvel::testing
