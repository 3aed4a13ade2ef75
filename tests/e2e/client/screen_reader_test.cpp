// The installed program under Xvfb as a screen reader and a keyboard-only user meet it. The program
// runs on a private D-Bus session with the desktop's accessibility bus (at-spi2-core) switched on;
// the tree is read over the bus by a small pyatspi reader (a11y_reader.py), the keys come from
// xdotool:
//   - at the login card, the main window with a list, the row menu, the port forward page and the
//     settings, in English and in Chinese, every control a user can act on has a role and a name;
//   - signed in with the keyboard, Tab reaches "Get Static List", Enter loads the list, Down moves
//     to the second row, the Menu key opens its menu, an arrow reaches "Connect", Enter binds it and
//     a program reaches an origin through the port; on the port forward page Ctrl+C copies the
//     port's address.
#include <signal.h>

#include "e2e/client/first_use_fixture.h"

using namespace tarvel;
using namespace tarvel::testing;

namespace {

// A D-Bus session of the test's own (the accessibility bus is started on it when first asked).
class CSessionBus {
public:
    bool Start() {
        const std::string out = RunTool("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null");
        std::istringstream lines(out);
        std::string pid;
        std::getline(lines, address_);
        std::getline(lines, pid);
        if (address_.empty() || pid.empty()) return false;
        pid_ = static_cast<pid_t>(std::stol(pid));
        return true;
    }
    void Stop() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        pid_ = 0;
    }
    const std::string& Address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = 0;
};

// One object of the tree as the reader prints it.
struct SNode {
    int depth = 0;
    std::string role, name, description, text;
    std::vector<std::string> states, actions;
    bool Has(const std::string& state) const { return std::find(states.begin(), states.end(), state) != states.end(); }
};

std::vector<SNode> Parse(const std::string& out) {
    std::vector<SNode> nodes;
    std::istringstream lines(out);
    Json::CharReaderBuilder builder;
    for (std::string line; std::getline(lines, line);) {
        Json::Value v;
        std::string errors;
        std::istringstream in(line);
        if (!Json::parseFromStream(builder, in, &v, &errors)) continue;
        SNode n;
        n.depth = v["depth"].asInt();
        n.role = v["role"].asString();
        n.name = v["name"].asString();
        n.description = v["description"].asString();
        n.text = v["text"].asString();
        for (const auto& s : v["states"]) n.states.push_back(s.asString());
        for (const auto& a : v["actions"]) n.actions.push_back(a.asString());
        nodes.push_back(n);
    }
    return nodes;
}

// Roles a user acts on: each must say what it is called.
bool Actionable(const std::string& role) {
    static const std::set<std::string> roles = {"push button", "check box", "radio button", "menu item", "link",
                                                "list item", "list item", "text", "password text", "entry",
                                                "list", "table", "toggle button", "combo box", "page tab"};
    return roles.count(role) > 0;
}

class ScreenReader : public FirstUse {
protected:
    void SetUp() override {
        FirstUse::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // (Through the output: the program's child reaper may collect a shell's exit status first.)
        if (RunTool("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null && command -v dbus-daemon >/dev/null && echo ready") !=
            "ready\n") {
            GTEST_SKIP() << "no accessibility reader here (scripts/install-deps.sh installs python3-pyatspi, dbus-daemon)";
        }
        ASSERT_TRUE(bus_.Start()) << "no private D-Bus session";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.Address().c_str(), 1);
        ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    }
    void TearDown() override {
        FirstUse::TearDown();
        ::unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        bus_.Stop();
    }

    // No window manager runs here: the window becomes the active one (whose focused control is
    // reported) when it is clicked, as a window manager would make it on a click. The click lands
    // in the e-mail edit, where the keyboard is at start anyway.
    void Activate() {
        static const QPoint label = [] {
            toolkit::CHostWnd main(QStringLiteral("LAYOUT:XML_MAINWND"));
            toolkit::CHostWnd login(QStringLiteral("LAYOUT:dlg_login"));
            EXPECT_TRUE(main.Create() && login.Create());
            toolkit::CControl* shadow = main.FindChildByName(QStringLiteral("name_shadow_bg"));
            toolkit::CControl* edit = login.FindChildByName(QStringLiteral("name_login_username"));
            const QPoint origin = shadow ? shadow->WindowRect().topLeft() : QPoint();
            return edit ? origin + edit->WindowRect().center() : QPoint();
        }();
        ASSERT_FALSE(label.isNull());
        ASSERT_TRUE(CXdotool::Click(main_, label));
    }

    std::string Reader(const std::string& args) const {
        return RunTool("/usr/bin/python3 " TARVEL_A11Y_READER " " + args + " 2>/dev/null");
    }
    std::vector<SNode> Tree() const { return Parse(Reader("dump")); }
    SNode Focused() const {
        const auto nodes = Parse(Reader("focused"));
        return nodes.empty() ? SNode{} : nodes.front();
    }
    // Waits until the tree holds a showing object of this role whose name matches.
    bool WaitForNode(const std::string& role, const std::string& namePattern, std::vector<SNode>* tree = nullptr,
                     std::chrono::seconds limit = std::chrono::seconds(30)) const {
        const std::regex pattern(namePattern);
        std::vector<SNode> nodes;
        const bool found = WaitUntil([&] {
            nodes = Tree();
            for (const SNode& n : nodes) {
                if (n.role == role && std::regex_search(n.name, pattern)) return true;
            }
            return false;
        }, limit);
        if (tree) *tree = nodes;
        return found;
    }
    bool Press(const std::string& role, const std::string& name) const {
        return RunTool("/usr/bin/python3 " TARVEL_A11Y_READER " press '" + role + "' '" + name + "' >/dev/null 2>&1; echo $?") ==
               "0\n";
    }
    // Every showing object a user can act on has a role and a name; returns the offenders.
    static std::string Unnamed(const std::vector<SNode>& tree) {
        std::string offenders;
        for (const SNode& n : tree) {
            if (!Actionable(n.role) || !n.Has("showing")) continue;
            if (n.name.empty()) offenders += n.role + " (text \"" + n.text + "\", " + n.description + ")\n";
        }
        return offenders;
    }
    static bool HasNode(const std::vector<SNode>& tree, const std::string& role, const std::string& name) {
        return std::any_of(tree.begin(), tree.end(), [&](const SNode& n) { return n.role == role && n.name == name; });
    }
    // Presses a key and waits until the focus moved off the object focused before.
    SNode KeyAndFocus(const std::string& key) {
        const SNode before = Focused();
        EXPECT_TRUE(CXdotool::Key(key));
        SNode now;
        WaitUntil([&] {
            now = Focused();
            return !now.role.empty() && (now.name != before.name || now.role != before.role);
        }, std::chrono::seconds(10));
        return now;
    }

    CSessionBus bus_;
};

// Opens a page with its button's accessible action and checks what the reader meets on it; Escape
// closes it again.
#define EXPECT_PAGE_NAMED(button, dialog)                                                              \
    do {                                                                                               \
        ASSERT_TRUE(Press("push button", button)) << button;                                           \
        std::vector<SNode> tree;                                                                       \
        ASSERT_TRUE(WaitForNode("dialog", dialog, &tree)) << dialog;                                   \
        EXPECT_EQ(Unnamed(tree), "") << dialog;                                                        \
        ASSERT_TRUE(CXdotool::Key("Escape"));                                                          \
        EXPECT_TRUE(WaitUntil([&] {                                                                    \
            const auto t = Tree();                                                                     \
            return !std::any_of(t.begin(), t.end(), [&](const SNode& n) {                              \
                return n.role == "dialog" && std::regex_search(n.name, std::regex(dialog));            \
            });                                                                                        \
        }, std::chrono::seconds(10)))                                                                  \
            << "Escape left " << dialog << " open";                                                    \
    } while (0)

TEST_F(ScreenReader, EveryControlAUserCanReachHasARoleAndANameInBothLanguages) {
    ASSERT_NO_FATAL_FAILURE(StartAtLogin());
    ASSERT_NO_FATAL_FAILURE(Activate());
    std::vector<SNode> tree;
    ASSERT_TRUE(WaitForNode("password text", "^Password$", &tree)) << "the reader found no password edit\n" << Reader("dump");
    EXPECT_EQ(Unnamed(tree), "");
    EXPECT_TRUE(HasNode(tree, "dialog", "Login"));
    EXPECT_TRUE(HasNode(tree, "push button", "Login"));
    EXPECT_TRUE(HasNode(tree, "check box", "Remember password"));
    const auto email = std::find_if(tree.begin(), tree.end(), [](const SNode& n) { return n.role == "text" && n.name == "Email address"; });
    ASSERT_NE(email, tree.end());
    EXPECT_EQ(email->role, "text");
    EXPECT_EQ(email->description, "User Name") << "the placeholder describes the edit";
    EXPECT_TRUE(WaitUntil([&] { return Focused().name == "Email address"; }, std::chrono::seconds(10)))
        << "the focused control is reported";

    ASSERT_NO_FATAL_FAILURE(SignInWithKeyboard());
    ASSERT_TRUE(Press("push button", "Get Static List"));
    ASSERT_TRUE(WaitForRequests(kDatacenterList, 1)) << Log();
    ASSERT_TRUE(WaitForNode("list item", "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+, ", &tree)) << Reader("dump");
    EXPECT_EQ(Unnamed(tree), "");
    for (const char* name : {"Close", "Minimize", "Refresh the account", "Get Static List", "Port Forward List", "Refresh",
                             "Settings", "Choose a country"}) {
        EXPECT_TRUE(HasNode(tree, "push button", name)) << name;
    }
    EXPECT_TRUE(HasNode(tree, "radio button", "StaticIpList"));

    // The row menu: a right click on the first row.
    const SPoints& p = Points();
    ASSERT_TRUE(CXdotool::Run({"mousemove", "--window", std::to_string(main_), std::to_string(p.firstProxyRow.x()),
                               std::to_string(p.firstProxyRow.y()), "click", "3"}));
    ASSERT_TRUE(WaitForNode("menu item", "^Connect$", &tree)) << Reader("dump");
    EXPECT_EQ(Unnamed(tree), "");
    EXPECT_TRUE(HasNode(tree, "menu item", "Forward Port To Proxy"));
    ASSERT_TRUE(CXdotool::Key("Escape"));
    ASSERT_TRUE(WaitUntil([&] { return OtherWindows().empty(); }, std::chrono::seconds(10)));

    EXPECT_PAGE_NAMED("Port Forward List", "^Port Forward List$");
    EXPECT_PAGE_NAMED("Settings", "^Settings$");

    // Chinese: the language list under its button, its first entry.
    ASSERT_TRUE(CXdotool::Click(main_, p.languageButton.center()));
    std::vector<SChild> lists;
    ASSERT_TRUE(WaitUntil([&] { return !(lists = ViewableChildren(main_, p.languageListSize)).empty(); },
                          std::chrono::seconds(10)));
    const QPoint chinese = lists.front().screenRect.topLeft() + p.languageFirstEntry;
    ASSERT_TRUE(CXdotool::Run({"mousemove", std::to_string(chinese.x()), std::to_string(chinese.y()), "click", "1"}));
    ASSERT_TRUE(WaitForNode("push button", "^获取静态列表$", &tree)) << Reader("dump");
    EXPECT_EQ(Unnamed(tree), "");
    for (const char* name : {"关闭", "最小化", "刷新", "端口转发列表", "设置", "选择国家"}) {
        EXPECT_TRUE(HasNode(tree, "push button", name)) << name;
    }
    EXPECT_TRUE(WaitForNode("list item", "^[0-9.]+, ", &tree)) << "switching the language dropped the proxy list";
    EXPECT_PAGE_NAMED("端口转发列表", "^端口转发列表$");
    EXPECT_PAGE_NAMED("设置", "^设置$");
}

TEST_F(ScreenReader, KeyboardOnlySignInBindAndCopy) {
    ASSERT_NO_FATAL_FAILURE(StartAtLogin());
    ASSERT_NO_FATAL_FAILURE(Activate());
    ASSERT_TRUE(WaitForNode("password text", "^Password$"));
    ASSERT_NO_FATAL_FAILURE(SignInWithKeyboard());
    ASSERT_TRUE(WaitForNode("push button", "^Get Static List$"));

    // Tab through the window in reading order to "Get Static List".
    SNode focus;
    ASSERT_TRUE(WaitUntil([&] { return !Focused().role.empty(); }, std::chrono::seconds(10))) << "no focused control reported";
    for (int i = 0; i < 40 && focus.name != "Get Static List"; ++i) focus = KeyAndFocus("Tab");
    ASSERT_EQ(focus.name, "Get Static List") << "Tab does not reach it";
    ASSERT_TRUE(CXdotool::Key("Return"));
    ASSERT_TRUE(WaitForRequests(kDatacenterList, 1)) << Log();
    std::vector<SNode> tree;
    ASSERT_TRUE(WaitForNode("list item", "^[0-9.]+, ", &tree));

    // On to the list: its first row is current; Down moves to the second.
    focus = KeyAndFocus("Tab");
    ASSERT_TRUE(focus.role == "list" || focus.role == "list item") << focus.role << " " << focus.name;
    const std::string firstRow = focus.name;
    focus = KeyAndFocus("Down");
    ASSERT_EQ(focus.role, "list item");
    ASSERT_NE(focus.name, firstRow);
    const std::string secondIp = focus.name.substr(0, focus.name.find(','));

    // The Menu key opens the row's menu; an arrow reaches "Connect"; Enter binds.
    const size_t toasts = Toasts().size();
    ASSERT_TRUE(CXdotool::Key("Menu"));
    ASSERT_TRUE(WaitForNode("menu item", "^Connect$")) << Reader("dump");
    focus = KeyAndFocus("Down");
    ASSERT_EQ(focus.name, "Connect");
    ASSERT_TRUE(CXdotool::Key("Return"));
    ASSERT_TRUE(WaitUntil([&] { return Toasts().size() > toasts; }, std::chrono::seconds(20))) << Log();
    std::smatch m;
    const std::string bound = Toasts().back();
    ASSERT_TRUE(std::regex_match(bound, m, std::regex("127\\.0\\.0\\.1:(\\d+) → ([0-9.]+) \\(.+\\)"))) << bound;
    const std::string port = m[1];
    EXPECT_EQ(m[2].str(), secondIp) << "the second row was bound";
    const std::string through = "curl -s --max-time 20 -x socks5h://127.0.0.1:" + port + " http://" + Sim().Origin() + "/";
    EXPECT_EQ(RunTool(through), "tarvel-sim origin page\n");

    // The port forward page from the keyboard: Tab to its button, Enter; on its list Ctrl+C copies
    // the port's address.
    for (int i = 0; i < 40 && focus.name != "Port Forward List"; ++i) focus = KeyAndFocus("Tab");
    ASSERT_EQ(focus.name, "Port Forward List");
    ASSERT_TRUE(CXdotool::Key("Return"));
    ASSERT_TRUE(WaitForNode("dialog", "^Port Forward List$"));
    for (int i = 0; i < 10 && focus.role != "list item"; ++i) focus = KeyAndFocus("Tab");
    ASSERT_EQ(focus.role, "list item");
    EXPECT_NE(focus.name.find(port), std::string::npos) << focus.name;
    ASSERT_TRUE(CXdotool::Key("ctrl+c"));
    std::string clip;
    EXPECT_TRUE(WaitUntil([&] { return (clip = RunTool("xclip -o -selection clipboard 2>/dev/null")) == "127.0.0.1:" + port; },
                          std::chrono::seconds(10)))
        << clip;

    // Delete on the row asks first; Enter takes the question's Yes and the port is unbound.
    const size_t beforeDelete = Toasts().size();
    ASSERT_TRUE(CXdotool::Key("Delete"));
    ASSERT_TRUE(WaitUntil([&] {
        const auto t = Tree();
        return std::any_of(t.begin(), t.end(), [](const SNode& n) {
            return (n.role == "dialog" || n.role == "alert") && n.name == "Unbind" && n.Has("showing");
        });
    }, std::chrono::seconds(20))) << "Delete asked nothing\n" << Reader("dump");
    EXPECT_NE(RunTool(through), "") << "the port went before the question was answered";
    ASSERT_TRUE(CXdotool::Key("Return"));
    ASSERT_TRUE(WaitUntil([&] { return Toasts().size() > beforeDelete; }, std::chrono::seconds(20))) << Log();
    EXPECT_EQ(Toasts().back(), "Port " + port + " unbound");
    EXPECT_TRUE(WaitUntil([&] { return RunTool(through).empty(); }, std::chrono::seconds(20)))
        << "the relay still serves after the unbind";
    EXPECT_TRUE(WaitUntil([&] {
        const auto t = Tree();
        return std::none_of(t.begin(), t.end(), [&](const SNode& n) {
            return n.role == "list item" && n.name.find(":" + port) != std::string::npos;
        });
    }, std::chrono::seconds(10))) << "the unbound port's row stays\n" << Reader("dump");
}

}  // namespace
