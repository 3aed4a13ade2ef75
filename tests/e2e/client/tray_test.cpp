// The main window's tray under Xvfb with a tray host (trayer): "name_caption_min" hides the window
// to the tray, "Show Window" brings it back to the front, and "Exit" ends the window within its
// 3-second timer when the service never answers the sign-out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTest>
#include <filesystem>

#include "core/model.h"
#include "e2e/client/xvfb_display.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "toolkit/resources.h"
#include "toolkit/toast.h"
#include "toolkit/tray_icon.h"
#include "toolkit/translator.h"
#include "ui/main_dlg.h"

namespace fs = std::filesystem;
using namespace tarvel;

namespace {

// A loopback listener that never answers: every exchange with it hangs until its time-outs.
int SilentListener(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return -1;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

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
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    tarvel::testing::CXvfb xvfb;
    if (!xvfb.Start()) {
        std::fprintf(stderr, "no Xvfb display\n");
        return 1;
    }
    ::setenv("DISPLAY", xvfb.Display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    platform::SpawnOptions options;
    options.nullStdin = true;
    const pid_t trayer = platform::SpawnProcess("/usr/bin/trayer", {"--edge", "top", "--align", "right", "--height", "24",
                                                                    "--SetDockType", "true", "--transparent", "false"},
                                                options);
    const fs::path folder = fs::temp_directory_path() / ("tarvel-tray-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    platform::SetProgramFolderForTesting(folder.string() + "/");
    uint16_t port = 0;
    const int silent = SilentListener(&port);
    ::setenv("TARVEL_API_HOST", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    ::setenv("TARVEL_LOCAL_IP", "127.0.0.1", 1);

    int code = 1;
    {
        QApplication app(argc, argv);
        app.setQuitOnLastWindowClosed(false);
        tarvel::toolkit::InitToolkit();
        tarvel::toolkit::ApplyLanguage(QStringLiteral("translator:lang_cn"), nullptr);
        tarvel::toolkit::SetToastLayout(QStringLiteral("layout:dlg_anim_tip"));
        core::ModelOptions modelOptions;
        modelOptions.localApiLibrary = folder.string() + "/none.so";  // no local API needed here
        auto model = core::CModel::Create("tarvel", modelOptions);
        core::CController::Instance()->SetModel(model);
        code = RUN_ALL_TESTS();
    }
    if (trayer > 0) {
        ::kill(trayer, SIGTERM);
        platform::WaitProcess(trayer, std::chrono::seconds(5));
    }
    if (silent >= 0) ::close(silent);
    xvfb.Stop();
    std::error_code ec;
    fs::remove_all(folder, ec);
    // Exchanges with the silent listener are still waiting on their threads.
    std::_Exit(code);
}
