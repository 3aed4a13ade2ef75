// The main window's tray under Xvfb with a tray host (trayer): "name_caption_min" hides the window
// to the tray, "Show Window" brings it back to the front, and "Exit" ends the window within its
// 3-second timer when the service never answers the sign-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTest>

#include "core/model.h"
#include "e2e/client/xvfb_client_main.h"
#include "platform/process.h"
#include "toolkit/toast.h"
#include "toolkit/tray_icon.h"
#include "ui/main_dlg.h"

using namespace tarvel;

namespace {

TEST(TrayUnderXvfb, MinimiseToTrayShowWindowAndExitWithoutAnswer) {
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000)) << "no tray host";
    QPointer<ui::CMainDlg> main = new ui::CMainDlg();
    ASSERT_TRUE(main->Create(nullptr));
    main->ShowWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main));
    ASSERT_TRUE(main->FindTrayIcon(ui::CMainDlg::kTrayIconId)->IsVisible());

    main->FindChildByName(QStringLiteral("name_caption_min"))->Click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !main->isVisible(); }, 5000)) << "not hidden to the tray";

    main->DispatchMenuCommand(7);  // tray "Show Window"
    ASSERT_TRUE(QTest::qWaitFor([&] { return main->isVisible() && !main->isMinimized(); }, 5000));
    EXPECT_TRUE(QTest::qWaitForWindowActive(main, 5000)) << "the window did not come to the front";

    main->DispatchMenuCommand(6);  // tray "Exit": the sign-out never gets an answer
    EXPECT_TRUE(QTest::qWaitFor([&] { return main.isNull(); }, 10000)) << "the window stayed";
}

}  // namespace

int main(int argc, char** argv) {
    pid_t trayer = -1;
    tarvel::testing::RunWindowTestsUnderXvfb(
        argc, argv, "tarvel-tray",
        [&trayer] {
            platform::SpawnOptions options;
            options.nullStdin = true;
            trayer = platform::SpawnProcess("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--height", "24",
                                                                "--SetDockType", "true", "--transparent", "false"},
                                            options);
        },
        [&trayer] {
            if (trayer > 0) {
                ::kill(trayer, SIGTERM);
                platform::WaitProcess(trayer, std::chrono::seconds(5));
            }
        });
}
