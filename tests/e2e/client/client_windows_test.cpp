// The client's windows against the simulated service, driven in-process on Qt's offscreen
// platform: start, version check, sign-in, the lists, a bind through the bind menu, the port
// forward page, a real connection through the bound port, the settings page and the language
// switch; then the forced restart after a sign-in elsewhere, the tip that the new copy shows, and
// the tray "Exit" when the service does not answer the sign-out.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <json/json.h>

#include <QApplication>
#include <QTimer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "core/model.h"
#include "forwarding/engine_binding.h"
#include "forwarding/port_probe.h"
#include "platform/paths.h"
#include "services/autostart.h"
#include "services/credentials.h"
#include "services/ini_file.h"
#include "services/process_helpers.h"
#include "e2e/client/child_window.h"
#include "integration/client_in_process.h"
#include "support/write_failures.h"
#include "sim_launcher.h"
#include "toolkit/list_view.h"
#include "toolkit/menu.h"
#include "toolkit/widgets.h"
#include "ui/list_adapters.h"
#include "ui/login_dlg.h"
#include "ui/main_dlg.h"
#include "ui/port_forward_list.h"
#include "ui/setting_dlg.h"
#include "ui/tip_dlg.h"
#include "ui/username_dlg.h"

namespace fs = std::filesystem;
using namespace tarvel;

namespace {

constexpr const char* kEmail = "demo@tarvel.test";
constexpr const char* kPassword = "demo1234";
constexpr int kBlock = 20;

std::string Text(toolkit::CHostWnd* window, const char* name) {
    auto* control = window ? window->FindChildByName(QString::fromLatin1(name)) : nullptr;
    return control ? control->GetText().toStdString() : std::string("<missing " + std::string(name) + ">");
}

toolkit::CControl* Find(toolkit::CHostWnd* window, const char* name) {
    return window->FindChildByName(QString::fromLatin1(name));
}

// With TARVEL_SCREENSHOT_DIR set, the steps leave pictures of the window there (README's pictures).
void Shot(QWidget* window, const char* name) {
    const char* folder = std::getenv("TARVEL_SCREENSHOT_DIR");
    if (!folder || !*folder || !window) return;
    QTest::qWait(200);
    window->grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

bool WaitFor(const std::function<bool()>& done, int ms = 20000) { return QTest::qWaitFor(done, ms); }

// The texts one row of a list shows, read through its adapter into the list's item.
std::string RowText(toolkit::CListView* list, int row, const char* name) {
    toolkit::CControl* item = list->ItemTemplate();
    list->Adapter()->GetView(row, item);
    auto* control = item->FindChildByName(QString::fromLatin1(name));
    return control ? control->GetText().toStdString() : std::string();
}

// The text of the newest toast over window; empty when none shows.
std::string LastToast(toolkit::CHostWnd* window) {
    std::string text;
    for (auto* toast : toolkit::ChildrenOfType<toolkit::CHostWnd>(window, false)) {
        if (toast->LayoutId().compare(QStringLiteral("layout:dlg_anim_tip"), Qt::CaseInsensitive) == 0 && toast->isVisible()) {
            text = Text(toast, "txt_tip");
        }
    }
    return text;
}

std::string RunCommand(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

class ClientWindows : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = tarvel::testing::MakeProgramFolder("tarvel-client-e2e-");
        // The desktop's autostart entry goes to the test's folder, never to the user's.
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config-home").c_str(), 1);
        sim_ = new sim::CSimProcess;
        std::string error;
        ASSERT_TRUE(tarvel::testing::StartSimForClient(*sim_, &error)) << error;
        // The address of an earlier sign-in, without its password.
        ASSERT_TRUE(services::SaveLogin(kEmail, "", "0"));
        toolkit::SetUrlOpener([](const QString& url) { opened_.push_back(url.toStdString()); });

        core::ModelOptions options;
        options.heartbeatInterval = std::chrono::seconds(2);
        model_ = core::CModel::Create("tarvel", options);
        model_->Start();
        core::CController::Instance()->SetModel(model_);
        model_->SetCommandLine("");
    }
    static void TearDownTestSuite() {
        if (model_) model_->StopHeartbeat();
        if (sim_) sim_->Stop();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    void SetUp() override {
        ASSERT_TRUE(model_ && sim_ && sim_->Running());
        ASSERT_EQ(sim_->Control("POST", "/control/reset"), 200);
        block_ = tarvel::testing::FindFreeBlock(kBlock);
        model_->SetPortRange(block_, kBlock);
        model_->ClearForwards();
    }
    void TearDown() override {
        model_->StopHeartbeat();
        if (window_) {
            window_->DestroyWindow();
            WaitFor([this] { return window_.isNull(); }, 5000);
        }
        services::SetRestartProgram({});
        services::SetRestartExit(nullptr);
        QTest::qWait(300);  // the heartbeat loop of the test ends
    }

    // A main window as process entry makes it: created, shown, version check running.
    ui::CMainDlg* OpenMainWindow() {
        window_ = new ui::CMainDlg();
        EXPECT_TRUE(window_->Create(nullptr));
        window_->ShowWindow();
        return window_;
    }

    void SignIn(ui::CMainDlg* main) {
        ui::CLoginDlg* login = tarvel::testing::ChildWindow<ui::CLoginDlg>(main);
        ASSERT_NE(login, nullptr);
        ASSERT_TRUE(WaitFor([&] { return login->isVisible(); })) << "no login window";
        Find(login, "name_login_username")->SetText(QString::fromLatin1(kEmail));
        Find(login, "name_login_password")->SetText(QString::fromLatin1(kPassword));
        Find(login, "name_login_btn")->Click();
        ASSERT_TRUE(WaitFor([&] { return !login->isVisible(); })) << Text(login, "name_error_info");
    }

    static inline fs::path folder_;
    static inline sim::CSimProcess* sim_ = nullptr;
    static inline std::shared_ptr<core::CModel> model_;
    static inline std::vector<std::string> opened_;
    uint16_t block_ = 0;
    QPointer<ui::CMainDlg> window_;

    // The steps of SignInBindAndManagePorts, in order: each goes on from the window as the step
    // before left it.
    void StartAndMeetTheLoginWindow();
    void AWrongPasswordShowsTheServicesMessage();
    void SignInShowsTheAccount();
    void GetTheStaticList();
    void BindTheFirstProxyThroughTheBindMenu();
    void ReplacingABoundPortAsksAndEnterKeepsIt();
    void TheCaptionRefreshSaysWhatItFound();
    void ThePortForwardPageShowsTheBoundPort();
    void AProgramReachesAnOriginThroughTheBoundPort();
    void CopyAllPutsTheBoundAddressOnTheClipboard();
    void TheApiSamplesNameTheLocalApiPort();
    void SettingsApplyAGoodCountAndRefuseOthers();
    void ACountThatCannotBeWrittenAppliesButIsNotKept();
    void StartWithTheDesktopWritesAndRemovesTheEntry();
    void TheLanguageSwitchRetranslatesAndIsRemembered();
    void FreeAllForgetsTheForward();

    // Opens the context menu of a row of the proxy list, as a right click does.
    // The proxy list requests the service has read since the last reset.
    static size_t ListRequests() {
        std::string body;
        sim_->Control("GET", "/control/state?path=/web_v1/user-product/datacenter-isp-ip-list", {}, &body);
        Json::Value state;
        std::istringstream(body) >> state;
        return state["requests"].size();
    }
    void RightClickRow(int row) {
        QWidget* viewport = proxies_->View()->viewport();
        const QPoint at = proxies_->View()->visualRect(proxies_->View()->model()->index(row, 0)).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &event);
    }

    // What the steps hand on to each other.
    ui::CMainDlg* main_ = nullptr;
    ui::CLoginDlg* login_ = nullptr;
    toolkit::CListView* proxies_ = nullptr;
    toolkit::CListView* today_ = nullptr;
    ui::CPortForwardList* page_ = nullptr;
    ui::CSettingDlg* settings_ = nullptr;
    std::string boundIp_;  // the proxy the bound port forwards to
    std::string boundPort_;
};

void ClientWindows::StartAndMeetTheLoginWindow() {
    main_ = OpenMainWindow();
    login_ = tarvel::testing::ChildWindow<ui::CLoginDlg>(main_);
    ASSERT_NE(login_, nullptr);
    ASSERT_NE(login_, nullptr);
    EXPECT_TRUE(Find(main_, "name_shadow_bg")->isVisible()) << "the shadow covers the window until the version answers";

    // The version answer offers no update: the login window opens with the remembered address.
    ASSERT_TRUE(WaitFor([&] { return login_->isVisible(); }));
    EXPECT_FALSE(Find(main_, "name_shadow_bg")->isVisible());
    EXPECT_EQ(Text(login_, "name_login_username"), kEmail);
    EXPECT_EQ(Text(login_, "name_login_password"), "");
    EXPECT_FALSE(Find(login_, "name_login_remember_password")->IsChecked());
    Shot(main_, "login_en");
}

void ClientWindows::AWrongPasswordShowsTheServicesMessage() {
    // A wrong password shows the service's message; the window stays open.
    Find(login_, "name_login_password")->SetText(QStringLiteral("not-the-password"));
    Find(login_, "name_login_btn")->Click();
    EXPECT_EQ(Text(login_, "name_login_btn"), "Signing in...");
    ASSERT_TRUE(WaitFor([&] { return !Text(login_, "name_error_info").empty(); }));
    EXPECT_EQ(Text(login_, "name_error_info"), "Incorrect email or password");
    EXPECT_EQ(Text(login_, "name_login_btn"), "Login");
    EXPECT_TRUE(login_->isVisible());
    Shot(main_, "login_error_en");
    // A press in the window clears the line.
    QTest::mouseClick(Find(login_, "name_login_password"), Qt::LeftButton);
    EXPECT_EQ(Text(login_, "name_error_info"), "");
}

void ClientWindows::SignInShowsTheAccount() {
    // Sign-in: the caption shows the account, the box its remaining IPs.
    Find(login_, "name_login_password")->SetText(QString::fromLatin1(kPassword));
    Find(login_, "name_login_btn")->Click();
    ASSERT_TRUE(WaitFor([&] { return !login_->isVisible(); })) << Text(login_, "name_error_info");
    EXPECT_EQ(Text(main_, "name_caption_username"), kEmail);
    EXPECT_EQ(Text(main_, "name_ips_value"), "100");
    EXPECT_EQ(Text(tarvel::testing::ChildWindow<ui::CUserNameDlg>(main_), "name_username_id"), "ID:10086");
}

void ClientWindows::GetTheStaticList() {
    // Before "Get Static List" a right click opens no menu.
    proxies_ = dynamic_cast<toolkit::CListView*>(Find(main_, "name_proxy_list"));
    ASSERT_NE(proxies_, nullptr);
    auto* getList = Find(main_, "name_start_proxy_btn");
    getList->Click();
    // The request runs: its buttons say so, and pressing again asks nothing more.
    for (const char* button : {"name_start_proxy_btn", "name_ProxyList_Refresh_btn", "name_TodayList_Refresh_btn"}) {
        EXPECT_EQ(Text(main_, button), "Loading...") << button;
    }
    getList->Click();
    ASSERT_TRUE(WaitFor([&] { return proxies_->GetCount() == 5; })) << proxies_->GetCount();
    EXPECT_EQ(Text(main_, "name_start_proxy_btn"), "Get Static List");
    EXPECT_EQ(Text(main_, "name_ProxyList_Refresh_btn"), "Refresh");
    EXPECT_EQ(ListRequests(), 1u) << "a press while the list was on its way asked again";
    boundIp_ = RowText(proxies_, 0, "name_proxy_ip");
    EXPECT_FALSE(boundIp_.empty());
    EXPECT_FALSE(RowText(proxies_, 0, "name_country").empty());
    EXPECT_EQ(RowText(proxies_, 0, "name_zip"), "normal");
    EXPECT_EQ(RowText(proxies_, 0, "name_state").size(), std::string("1970-01-01 00:00:00").size());
    // The proxy credentials of the account arrive after sign-in.
    ASSERT_TRUE(WaitFor([&] { return main_->Session().HasProxyCredentials(); }));
}

void ClientWindows::BindTheFirstProxyThroughTheBindMenu() {
    Shot(main_, "proxy_list_en");
    // Bind the first proxy through the bind menu's "Connect".
    RightClickRow(0);
    QPointer<toolkit::CControl> menu = tarvel::testing::OpenMenu(main_);
    ASSERT_NE(menu, nullptr) << "no bind menu";
    auto* rangeText = menu->FindChildByName(QStringLiteral("name_menu_text"));
    ASSERT_NE(rangeText, nullptr);
    // The English window shows the range and the port states in English.
    EXPECT_EQ(rangeText->GetText().toStdString(), "Forward 30000-" + std::to_string(29999 + kBlock));
    // The port list sits in the level that opens beside "Forward Port To Proxy".
    auto* portList = tarvel::testing::InClosedMenuLevel<toolkit::CListView>(QStringLiteral("name_menu_port_list"));
    ASSERT_NE(portList, nullptr);
    EXPECT_EQ(portList->GetCount(), kBlock);
    EXPECT_EQ(RowText(portList, 0, "name_menu_port"), std::to_string(block_) + "(free)");
    toolkit::CControl* connect = tarvel::testing::MenuItem(menu, 1);
    ASSERT_NE(connect, nullptr);
    connect->Click();
    boundPort_ = std::to_string(block_);
    ASSERT_TRUE(WaitFor([&] {
        const auto table = model_->SnapshotPortTable();
        return !table.empty() && table.front().port == boundPort_ && table.front().state == "Used";
    })) << "the bind did not mark its port";
    EXPECT_TRUE(!menu || !menu->isVisible());
}

void ClientWindows::ReplacingABoundPortAsksAndEnterKeepsIt() {
    // The second proxy onto the bound port: the question names both proxies with their
    // countries, and No is its default (Enter keeps the binding); Yes replaces it.
    proxies_->SetSel(1);
    const std::string secondIp = RowText(proxies_, 1, "name_proxy_ip");
    // The demo's proxies share an address and port: their ids tell them apart. The list of bound
    // proxies names the one the port forwards to.
    auto* listed = dynamic_cast<ui::CProxyTodayList*>(proxies_->Adapter());
    auto* bound = dynamic_cast<ui::CProxyTodayList*>(
        dynamic_cast<toolkit::CListView*>(Find(main_, "name_today_list"))->Adapter());
    ASSERT_TRUE(listed && bound && listed->RecordAt(0) && listed->RecordAt(1));
    const std::string firstId = listed->RecordAt(0)->at("id"), secondId = listed->RecordAt(1)->at("id");
    ASSERT_NE(firstId, secondId);
    auto relayedTo = [&] {
        bound->Refresh();
        return bound->GetCount() == 1 && bound->RecordAt(0) ? bound->RecordAt(0)->at("id") : std::string("?");
    };
    ASSERT_EQ(relayedTo(), firstId);
    const std::string firstCountry = RowText(proxies_, 0, "name_country");
    const std::string secondCountry = RowText(proxies_, 1, "name_country");
    std::string question;
    bool noIsTheDefault = false;
    auto answer = [&](std::optional<QMessageBox::StandardButton> button) {
        QTimer::singleShot(0, [&, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr) << "no question before replacing";
            question = box->text().toStdString();
            noIsTheDefault = box->defaultButton() == box->button(QMessageBox::No);
            if (button) return box->button(*button)->click();
            QTest::keyClick(box, Qt::Key_Return);
        });
    };
    // Opens the bind menu on the second proxy and picks the bound port's row; the question is
    // answered with button (Enter when none).
    auto chooseTheBoundPort = [&](std::optional<QMessageBox::StandardButton> button) {
        RightClickRow(1);
        QPointer<toolkit::CControl> menu = tarvel::testing::OpenMenu(main_);
        ASSERT_NE(menu, nullptr) << "no bind menu";
        auto* portList = tarvel::testing::InClosedMenuLevel<toolkit::CListView>(QStringLiteral("name_menu_port_list"));
        ASSERT_NE(portList, nullptr);
        EXPECT_EQ(RowText(portList, 0, "name_menu_port"), boundPort_ + "(used)");
        question.clear();
        answer(button);
        portList->Adapter()->OnItemClick(0);
    };
    ASSERT_NO_FATAL_FAILURE(chooseTheBoundPort(std::nullopt));
    EXPECT_EQ(question, "Port " + boundPort_ + " already forwards to " + boundIp_ + " (" + firstCountry +
                            "). Replace it with " + secondIp + " (" + secondCountry + ")?");
    EXPECT_TRUE(noIsTheDefault);
    EXPECT_EQ(relayedTo(), firstId) << "Enter replaced the binding";

    ASSERT_NO_FATAL_FAILURE(chooseTheBoundPort(QMessageBox::Yes));
    EXPECT_FALSE(question.empty());
    ASSERT_TRUE(WaitFor([&] { return relayedTo() == secondId; }));
    EXPECT_EQ(model_->SnapshotPortTable().front().bindIp, secondIp);
    boundIp_ = secondIp;
    // The port is listed once: the replaced proxy's record went with it.
    EXPECT_EQ(model_->BoundPortsText(), "127.0.0.1:" + boundPort_ + "\r\n");
}

void ClientWindows::TheCaptionRefreshSaysWhatItFound() {
    Find(main_, "name_caption_refresh_btn")->Click();
    ASSERT_TRUE(WaitFor([&] { return LastToast(main_).rfind("Account refreshed: ", 0) == 0; })) << LastToast(main_);
    EXPECT_EQ(LastToast(main_), "Account refreshed: " + Text(main_, "name_ips_value") + " IPs remaining");
}

void ClientWindows::ThePortForwardPageShowsTheBoundPort() {
    // The port forward list shows that port used, with the proxy and its country.
    Find(main_, "name_ProxyList_PortForwardList_btn")->Click();
    page_ = tarvel::testing::ChildWindow<ui::CPortForwardList>(main_);
    ASSERT_NE(page_, nullptr);
    ASSERT_TRUE(page_->isVisible());
    Shot(main_, "port_forward_list_en");
    EXPECT_TRUE(Find(main_, "name_shadow_bg")->isVisible());
    EXPECT_TRUE(Find(page_, "name_free_all_btn")->isVisible());
    EXPECT_TRUE(Find(page_, "name_copy_all_btn")->isVisible());
    auto* forwards = dynamic_cast<toolkit::CListView*>(Find(page_, "name_port_forward_list"));
    ASSERT_NE(forwards, nullptr);
    // A port is bound: the page opens on the bound ports alone; "Bound only" off shows the range.
    ASSERT_EQ(forwards->GetCount(), 1);
    EXPECT_EQ(RowText(forwards, 0, "name_ProtForwardList_port"), boundPort_);
    EXPECT_EQ(RowText(forwards, 0, "name_ProtForwardList_state"), "Used");
    EXPECT_EQ(RowText(forwards, 0, "name_ProtForwardList_bind_ip"), boundIp_);
    EXPECT_FALSE(RowText(forwards, 0, "name_ProtForwardList_city").empty());
    Find(page_, "name_bound_only_btn")->Click();
    ASSERT_EQ(forwards->GetCount(), kBlock);
    EXPECT_EQ(RowText(forwards, 0, "name_ProtForwardList_port"), boundPort_);
    EXPECT_EQ(RowText(forwards, 1, "name_ProtForwardList_state"), "Free");
    // The list of bound proxies shows the forward.
    today_ = dynamic_cast<toolkit::CListView*>(Find(main_, "name_today_list"));
    EXPECT_EQ(today_->GetCount(), 1);
    EXPECT_EQ(RowText(today_, 0, "name_proxy_ip"), boundIp_);
}

void ClientWindows::AProgramReachesAnOriginThroughTheBoundPort() {
    // A program reaches an origin through the bound port.
    const std::string origin = sim_->Origin();
    const std::string page1 =
        RunCommand("curl -s --max-time 20 -x socks5h://127.0.0.1:" + boundPort_ + " http://" + origin + "/");
    EXPECT_EQ(page1, "tarvel-sim origin page\n");
}

void ClientWindows::CopyAllPutsTheBoundAddressOnTheClipboard() {
    // "Copy all" puts the bound address on the clipboard.
    Find(page_, "name_copy_all_btn")->Click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "127.0.0.1:" + boundPort_ + "\r\n");
    EXPECT_EQ(LastToast(main_), "Bound addresses copied to the clipboard: 1");
    Find(page_, "name_port_forward_close")->Click();
    EXPECT_FALSE(page_->isVisible());
    EXPECT_FALSE(Find(main_, "name_shadow_bg")->isVisible());
}

void ClientWindows::TheApiSamplesNameTheLocalApiPort() {
    // The API page's five sample links name the port the local API listens on.
    int samples = 0;
    for (auto* text : toolkit::ChildrenOfType<toolkit::CControl>(main_)) {
        const std::string shown = text->GetText().toStdString();
        if (text->Kind() != toolkit::EControlKind::Text || shown.rfind("http://127.0.0.1:", 0) != 0) continue;
        EXPECT_EQ(shown, "http://127.0.0.1:" + model_->LocalApiPort() + "/api/get_ip_list?num=");
        ++samples;
    }
    EXPECT_EQ(samples, 5);
}

void ClientWindows::SettingsApplyAGoodCountAndRefuseOthers() {
    // Settings: a count from 1 to 30000 applies at once; others are refused beside the edit.
    Find(main_, "name_settings_btn")->Click();
    settings_ = tarvel::testing::ChildWindow<ui::CSettingDlg>(main_);
    ASSERT_NE(settings_, nullptr);
    ASSERT_TRUE(settings_->isVisible());
    auto* used = dynamic_cast<toolkit::CListView*>(Find(settings_, "name_used_port_list"));
    EXPECT_EQ(used->GetCount(), kBlock);
    struct CountCase {
        const char* typed;
        bool applies;
    } cases[] = {{"0", false}, {"30001", false}, {"12", true}, {"", false}};
    for (const auto& c : cases) {
        Find(settings_, "name_port_number_port_edit")->SetText(QString::fromLatin1(c.typed));
        Find(settings_, "name_setting_used_btn")->Click();
        if (c.applies) {
            EXPECT_TRUE(settings_->CountMessage().isEmpty()) << c.typed;
            EXPECT_EQ(model_->PortCount(), 12);
            EXPECT_EQ(used->GetCount(), 12);
            EXPECT_EQ(services::CIniFile(false, "config.dat").ReadInt("PortNumber", "n", 0), 12);
        } else {
            EXPECT_FALSE(settings_->CountMessage().isEmpty()) << c.typed;
        }
    }
    EXPECT_EQ(model_->FirstPort(), 30000);
}

void ClientWindows::ACountThatCannotBeWrittenAppliesButIsNotKept() {
    // A count that cannot be written (every write of this process fails beyond a few bytes, as
    // on a full disk) still applies to this run, says it was not kept, and leaves config.dat as
    // it was.
    const fs::path config = fs::path(platform::ProgramFolder()) / "config.dat";
    const auto read = [&] { return services::CIniFile(false, "config.dat").ReadInt("PortNumber", "n", 0); };
    {
        tarvel::testing::CFailingWrites failing;
        ASSERT_TRUE(failing.Active());
        Find(settings_, "name_port_number_port_edit")->SetText(QStringLiteral("13"));
        Find(settings_, "name_setting_used_btn")->Click();
    }
    EXPECT_EQ(settings_->CountMessage().toStdString(), "The setting could not be saved to config.dat");
    EXPECT_EQ(model_->PortCount(), 13);
    EXPECT_EQ(read(), 12);
    EXPECT_TRUE(fs::exists(config));
    Find(settings_, "name_port_number_port_edit")->SetText(QStringLiteral("12"));
    Find(settings_, "name_setting_used_btn")->Click();
    EXPECT_TRUE(settings_->CountMessage().isEmpty());
    EXPECT_EQ(read(), 12);
}

void ClientWindows::StartWithTheDesktopWritesAndRemovesTheEntry() {
    // "Start with the desktop" writes the desktop's autostart entry and removes it again.
    const fs::path autostartEntry = folder_ / "config-home/autostart/tarvel.desktop";
    auto* autostart = Find(settings_, "name_setting_autostart");
    EXPECT_FALSE(autostart->IsChecked());
    autostart->Click();
    EXPECT_TRUE(autostart->IsChecked());
    EXPECT_TRUE(fs::exists(autostartEntry));
    EXPECT_TRUE(services::IsAutostartEnabled());
    autostart->Click();
    EXPECT_FALSE(autostart->IsChecked());
    EXPECT_FALSE(fs::exists(autostartEntry));
    Find(settings_, "name_setting_close")->Click();
    EXPECT_FALSE(Find(main_, "name_shadow_bg")->isVisible());
}

void ClientWindows::TheLanguageSwitchRetranslatesAndIsRemembered() {
    // The language switch re-translates the window and is remembered.
    EXPECT_EQ(Text(main_, "name_settings_btn"), "Settings");
    auto* proxies = dynamic_cast<toolkit::CListView*>(Find(main_, "name_proxy_list"));
    const int proxyRows = proxies->GetCount();
    ASSERT_GT(proxyRows, 0);
    Find(main_, "name_language_btn")->Click();
    auto* languages = dynamic_cast<toolkit::CListView*>(Find(main_, "name_language_list"));
    ASSERT_TRUE(languages->isVisible());
    languages->Adapter()->OnItemClick(0);
    EXPECT_EQ(proxies->GetCount(), proxyRows) << "switching the language dropped the proxy list";
    EXPECT_EQ(Text(main_, "name_settings_btn"), "设置");
    EXPECT_EQ(Text(main_, "name_language_text"), "简体中文");
    EXPECT_EQ(Text(login_, "name_login_btn"), "登录");
    EXPECT_EQ(RowText(proxies_, 0, "name_zip"), "正常");
    Shot(main_, "proxy_list_cn");
    Find(main_, "name_settings_btn")->Click();
    // A refused count is explained in the window's language.
    Find(settings_, "name_port_number_port_edit")->SetText(QStringLiteral("0"));
    Find(settings_, "name_setting_used_btn")->Click();
    EXPECT_EQ(settings_->CountMessage().toStdString(), "请输入 1 到 30000 之间的数字");
    Find(settings_, "name_port_number_port_edit")->SetText(QStringLiteral("12"));
    Shot(main_, "setting_cn");
    EXPECT_EQ(Text(settings_, "name_setting_autostart"), "随桌面启动");
    Find(settings_, "name_setting_close")->Click();
    EXPECT_FALSE(languages->isVisible());
    EXPECT_EQ(services::CIniFile(false, "config.dat").ReadInt("ChineseAndEnglish", "id", 0), 1);
    languages->Adapter()->OnItemClick(1);
    EXPECT_EQ(Text(main_, "name_settings_btn"), "Settings");
}

void ClientWindows::FreeAllForgetsTheForward() {
    // "Free all" forgets the forward: the list of bound proxies empties.
    Find(main_, "name_ProxyList_PortForwardList_btn")->Click();
    // It asks first, naming the count: No keeps everything, Yes frees.
    std::string question;
    auto answer = [&question](QMessageBox::StandardButton button) {
        QTimer::singleShot(0, [&question, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr) << "no question before freeing";
            question = box->text().toStdString();
            box->button(button)->click();
        });
    };
    answer(QMessageBox::No);
    Find(page_, "name_free_all_btn")->Click();
    EXPECT_EQ(question, "Free all 1 saved bindings and stop their relays?");
    EXPECT_NE(model_->BoundPortsText(), "");
    answer(QMessageBox::Yes);
    Find(page_, "name_free_all_btn")->Click();
    EXPECT_EQ(model_->BoundPortsText(), "");
    EXPECT_EQ(LastToast(main_), "Saved bindings freed and their relays stopped: 1");
    EXPECT_TRUE(WaitFor([&] { return today_->GetCount() == 0; }));
}

TEST_F(ClientWindows, SignInBindAndManagePorts) {
    ASSERT_NO_FATAL_FAILURE(StartAndMeetTheLoginWindow());
    ASSERT_NO_FATAL_FAILURE(AWrongPasswordShowsTheServicesMessage());
    ASSERT_NO_FATAL_FAILURE(SignInShowsTheAccount());
    ASSERT_NO_FATAL_FAILURE(GetTheStaticList());
    ASSERT_NO_FATAL_FAILURE(BindTheFirstProxyThroughTheBindMenu());
    ASSERT_NO_FATAL_FAILURE(ReplacingABoundPortAsksAndEnterKeepsIt());
    ASSERT_NO_FATAL_FAILURE(TheCaptionRefreshSaysWhatItFound());
    ASSERT_NO_FATAL_FAILURE(ThePortForwardPageShowsTheBoundPort());
    ASSERT_NO_FATAL_FAILURE(AProgramReachesAnOriginThroughTheBoundPort());
    ASSERT_NO_FATAL_FAILURE(CopyAllPutsTheBoundAddressOnTheClipboard());
    ASSERT_NO_FATAL_FAILURE(TheApiSamplesNameTheLocalApiPort());
    ASSERT_NO_FATAL_FAILURE(SettingsApplyAGoodCountAndRefuseOthers());
    ASSERT_NO_FATAL_FAILURE(ACountThatCannotBeWrittenAppliesButIsNotKept());
    ASSERT_NO_FATAL_FAILURE(StartWithTheDesktopWritesAndRemovesTheEntry());
    ASSERT_NO_FATAL_FAILURE(TheLanguageSwitchRetranslatesAndIsRemembered());
    ASSERT_NO_FATAL_FAILURE(FreeAllForgetsTheForward());
}

TEST_F(ClientWindows, SignedInElsewhereRestartsWithChangeAndTheNewCopyShowsTipOne) {
    std::vector<std::string> restarted;
    services::SetRestartProgram("/bin/true");
    services::SetRestartExit([&restarted](pid_t) { restarted.push_back("exit"); });
    // The next heartbeat answers "221".
    const std::string next =
        R"({"path": "/web_v1/ip-proxy/heartbeat", "code": "221", "msg": "Your account has been signed in on another device"})";
    ui::CMainDlg* main = OpenMainWindow();
    SignIn(main);
    ASSERT_EQ(sim_->Control("POST", "/control/next", next), 200);
    ASSERT_TRUE(WaitFor([&] { return !restarted.empty(); })) << "no restart";
    EXPECT_EQ(services::RestartWord(services::RestartReason::kSignedInElsewhere), "change");

    // The copy started with "change" shows tip page 1 before its login window.
    window_->DestroyWindow();
    ASSERT_TRUE(WaitFor([this] { return window_.isNull(); }));
    model_->SetCommandLine("change");
    // This copy starts in the saved language, Chinese.
    services::CIniFile(false, "config.dat").WriteInt("ChineseAndEnglish", "id", 1);
    bool tipBeforeLogin = false;
    int tipPage = -1;
    std::set<const QWidget*> tipsShown;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* tip = dynamic_cast<ui::CTipDlg*>(w);
            if (!tip || !tip->IsRunning()) continue;
            tipPage = tip->Page();
            auto* tab = tip->FindChildByName2<toolkit::CTabCtrl>(QStringLiteral("name_tip_tab"));
            tipsShown.insert(tip);
            const auto* loginWindow = tarvel::testing::ChildWindow<ui::CLoginDlg>(window_);
            tipBeforeLogin = loginWindow && !loginWindow->isVisible() && tab && tab->GetCurSel() == 1;
            Shot(tip, "tip_cn");
            tip->FindChildByName(QStringLiteral("name_tip_btn"))->Click();
        }
    });
    poll.start(50);
    main = OpenMainWindow();
    ui::CLoginDlg* login = tarvel::testing::ChildWindow<ui::CLoginDlg>(main);
    ASSERT_NE(login, nullptr);
    ASSERT_TRUE(WaitFor([&] { return login->isVisible(); }));
    poll.stop();
    EXPECT_EQ(tipPage, 1);
    EXPECT_TRUE(tipBeforeLogin);
    EXPECT_EQ(tipsShown.size(), 1u);  // one tip, the one of page 1
    EXPECT_EQ(Text(login, "name_login_btn"), "登录");
    EXPECT_EQ(Text(main, "name_language_text"), "简体中文");
    Shot(main, "login_cn");
    model_->SetCommandLine("");
}

TEST_F(ClientWindows, TrayExitEndsWhenTheSignOutDoesNotAnswer) {
    ui::CMainDlg* main = OpenMainWindow();
    SignIn(main);
    // The sign-out answers only after 20 s.
    ASSERT_EQ(sim_->Control("POST", "/control/next", R"({"path": "/web_v1/user/logout", "delay_ms": 20000})"), 200);
    main->DispatchMenuCommand(6);
    ASSERT_TRUE(WaitFor([this] { return window_.isNull(); }, 10000)) << "the window stayed";
    // It ended on its own timer: the service has not answered the sign-out yet.
    std::string text;
    sim_->Control("GET", "/control/state", "", &text);
    Json::Value state;
    ASSERT_TRUE(Json::Reader().parse(text, state));
    int unanswered = 0, seen = 0;
    for (const Json::Value& r : state["requests"]) {
        if (r["path"].asString() != "/web_v1/user/logout") continue;
        ++seen;
        unanswered += r["end_ms"].asInt64() < 0 ? 1 : 0;
    }
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(unanswered, 1) << "the sign-out was answered already";
}

}  // namespace
