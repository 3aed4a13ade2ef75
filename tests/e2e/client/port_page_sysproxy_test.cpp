// The system proxy switch in the window under Xvfb with real input: the port forward page's row
// menu ticks "Use as system proxy", a toast names what was set, the tray menu's check item names
// the port in use and switches it off, and unbinding the port puts the settings back. gsettings
// and kwriteconfig5 write into a private store under a temporary XDG_CONFIG_HOME.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "e2e/client/port_page_fixture.h"
#include "relay_fixture.h"
#include "support/env_override.h"
#include "support/proxy_settings.h"
#include "support/temp_folder.h"
#include "toolkit/host_window.h"
#include "toolkit/tray_icon.h"

namespace {

using namespace tarvel;
using namespace tarvel::testing;

constexpr int kSystemProxyItem = 4;       // menu_port_row
constexpr int kTraySystemProxyItem = 8;   // menu_tray_login

class PortPageSystemProxy : public CPortPageTest {
protected:
    void BeforeWindow() override {
        CPortPageTest::BeforeWindow();
        ASSERT_TRUE(platform::RunProgram("gsettings", {"set", "org.gnome.system.proxy", "mode", "'auto'"}).Succeeded());
        before_ = ProxySettingsText(config_.WithoutSlash());
    }
    void TearDown() override {
        if (model_) (void)model_->SystemProxy().Off();
        CPortPageTest::TearDown();
    }

    bool ToastSays(const QString& words) {
        for (toolkit::CHostWnd* toast : main_->findChildren<toolkit::CHostWnd*>()) {
            toolkit::CControl* tip = toast->FindChildByName(QStringLiteral("txt_tip"));
            if (toast->isVisible() && tip && tip->GetText().contains(words)) return true;
        }
        return false;
    }
    std::string Settings() { return ProxySettingsText(config_.WithoutSlash()); }
    // Waits until no toast is shown: one over the list would take the next click.
    bool ToastsGone() {
        return QTest::qWaitFor([&] {
            for (toolkit::CHostWnd* toast : main_->findChildren<toolkit::CHostWnd*>()) {
                if (toast->isVisible() && toast->FindChildByName(QStringLiteral("txt_tip"))) return false;
            }
            return true;
        }, 15000);
    }

    CTempFolder config_;
    CEnvOverride configHome_{"XDG_CONFIG_HOME", config_.WithoutSlash()};
    CEnvOverride backend_{"GSETTINGS_BACKEND", "keyfile"};
    CEnvOverride bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    std::string before_;
};

TEST_F(PortPageSystemProxy, TheRowMenuAndTheTraySwitchItAndAToastNamesWhatWasSet) {
    enginetest::CMicrosocks socks("alice", "pw");
    const std::string port = std::to_string(first_ + 4);
    Bind(port, socks.port);
    ui::CPortForwardList* page = nullptr;
    toolkit::CListView* list = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenPage(page, list));
    ASSERT_EQ(list->GetCount(), 1);

    // Ticked from the row menu: the settings point at the port and a toast names the places.
    RowMenuCommand(page, list, kSystemProxyItem);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ToastSays(QString::fromStdString(port)) && ToastSays(QStringLiteral("GNOME")); },
                                10000))
        << "no toast";
    EXPECT_TRUE(ToastSays(QStringLiteral("KDE")));
    Shot(main_, "system_proxy_toast_en");
    EXPECT_EQ(GsettingsGet("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(GsettingsGet("org.gnome.system.proxy.socks", "port"), port);
    EXPECT_EQ(model_->SystemProxyPort(), port);

    // The row menu shows the tick the next time it opens.
    ASSERT_TRUE(ToastsGone());
    page->raise();
    ASSERT_TRUE(ClickAt(list->View()->viewport(), QPoint(60, 18), 3));
    QPointer<toolkit::CControl> rowMenu;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (rowMenu = tarvel::testing::OpenMenu(page)) != nullptr; }, 5000))
        << "visible " << page->isVisible() << " rows " << list->GetCount() << " active "
        << (QApplication::activePopupWidget() ? "popup" : "none") << " modal " << (QApplication::activeModalWidget() ? 1 : 0);
    toolkit::CControl* tick = tarvel::testing::MenuItem(rowMenu, kSystemProxyItem);
    ASSERT_NE(tick, nullptr);
    EXPECT_TRUE(tick->IsChecked());
    Shot(rowMenu->window(), "port_row_menu_system_proxy_en");
    // Escape closes the menu.
    ASSERT_TRUE(CXdotool::Run({"key", "Escape"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !rowMenu || !rowMenu->isVisible(); }, 5000)) << "Escape left the row menu open";

    // The tray menu names the port in use, ticked; clicking it switches off and puts back.
    toolkit::CTrayIcon* tray = main_->FindTrayIcon(ui::CMainDlg::kTrayIconId);
    ASSERT_NE(tray, nullptr);
    tray->Activate(true, main_->mapToGlobal(QPoint(40, 40)));
    toolkit::CMenu* trayMenu = tray->Menu();
    ASSERT_NE(trayMenu, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return trayMenu->IsOpen(); }, 5000));
    toolkit::CControl* item = trayMenu->ItemById(kTraySystemProxyItem);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->IsChecked());
    EXPECT_TRUE(item->GetText().contains(QString::fromStdString(port))) << item->GetText().toStdString();
    Shot(item->window(), "tray_menu_system_proxy_en");
    ASSERT_TRUE(ClickCentre(item));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model_->SystemProxyPort().empty() && Settings() == before_; }, 10000))
        << Settings();
    EXPECT_TRUE(QTest::qWaitFor([&] { return ToastSays(QStringLiteral("GNOME")) && !ToastSays(QString::fromStdString(port)); },
                                10000));

    // On again from the tray (the port last used), then unbinding the port puts the settings back.
    tray->Activate(true, main_->mapToGlobal(QPoint(40, 40)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return trayMenu->IsOpen(); }, 5000));
    EXPECT_FALSE(item->IsChecked());
    ASSERT_TRUE(ClickCentre(item));
    ASSERT_TRUE(QTest::qWaitFor([&] { return model_->SystemProxyPort() == port; }, 10000));
    EXPECT_EQ(GsettingsGet("org.gnome.system.proxy.socks", "port"), port);
    ASSERT_TRUE(ToastsGone());
    RowMenuCommand(page, list, 3);  // Unbind
    EXPECT_TRUE(QTest::qWaitFor([&] { return model_->SystemProxyPort().empty() && Settings() == before_; }, 10000))
        << Settings();
}

}  // namespace
