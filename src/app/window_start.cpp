#include "app/window_start.h"

// Before Qt: its "signals" macro would rewrite the watch's parameter name.
#include "headless/signal_watch.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/startup.h"
#include "platform/local_socket.h"
#include "services/logger.h"
#include "services/process_helpers.h"
#include "services/settings.h"
#include "toolkit/host_window.h"
#include "toolkit/message_box.h"
#include "toolkit/resources.h"
#include "toolkit/toast.h"
#include "toolkit/translator.h"
#include "ui/main_dlg.h"
#include "ui/update_dlg.h"

namespace tarvel::app {
namespace {

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// The one application object of the process, made on first use.
QApplication* Application() {
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
    static int argc = 1;
    static char name[] = "tarvel";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return app;
}

}  // namespace

int RunMainWindow(const std::shared_ptr<core::CModel>& model, std::function<bool()> holdsLock) {
    if (!HasDisplay()) {
        std::fprintf(stderr, "tarvel %s: the window needs a display (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM); see --help\n",
                     services::Version().c_str());
        return kNoWindowExitCode;
    }
    QApplication* app = Application();
    app->setQuitOnLastWindowClosed(false);
    if (!toolkit::InitToolkit()) {
        TARVEL_LOG(services::log::kWarn, "load interface [imgdecoder] failed!");
        toolkit::MessageBox(nullptr, QStringLiteral("无法正常初使化SOUI"), QStringLiteral("错误"),
                            toolkit::kMbOk | toolkit::kMbIconError);
        return 0;
    }
    toolkit::SetUrlOpener([](const QString& url) { services::OpenUrl(url.toStdString()); });
    if (!toolkit::ApplyLanguage(QStringLiteral("translator:lang_cn"), nullptr)) {
        TARVEL_LOG(services::log::kWarn, "load interface [translator] failed!");
    }
    toolkit::SetToastLayout(QStringLiteral("layout:dlg_anim_tip"));
    (void)model;  // the window reaches the model through the controller, like every view

    // SIGTERM (a session ending, `kill`) closes the window as its own exit does: the model shuts
    // down and puts back what it changed (the system proxy settings) before the process ends. One
    // that comes while the window is still being made is handled once the loop runs.
    auto terminated = std::make_shared<QPointer<ui::CMainDlg>>();
    const auto termWatch = headless::CSignalWatch::Start({SIGTERM}, [app, terminated](int) {
        QMetaObject::invokeMethod(app, [terminated] {
            TARVEL_LOG(services::log::kInfo, "SIGTERM received: closing");
            if (*terminated) (*terminated)->CloseApplication();
        }, Qt::QueuedConnection);
    });
    if (!termWatch) TARVEL_LOG(services::log::kWarn, "SIGTERM cannot be watched; it ends the window at once");

    auto* window = new ui::CMainDlg();
    *terminated = window;
    if (!window->Create(nullptr)) {
        delete window;
        return 0;
    }
    // The update window stays hidden until an offered update finds something to install; making
    // it also clears what the last update left behind.
    auto* updateDlg = new ui::CUpdateDlg();
    if (updateDlg->Create(window)) {
        QPointer<ui::CMainDlg> owner(window);
        updateDlg->SetOwnerCallback([owner](int result) {
            if (owner) owner->OnUpdateResult(ui::CUpdateDlg::ResultOf(result));
        });
        window->SetUpdateDescriptionHandler([updateDlg](const std::string& manifest) { updateDlg->StartUpdate(manifest); });
    } else {
        delete updateDlg;
    }
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window->move(area.center() - window->rect().center());
    }
    window->ShowWindow();

    // Later copies ask over the instance socket for this window; the socket is only taken while
    // this copy holds the instance lock (a restarted copy gets it when the old copy has ended).
    platform::CLocalSocketServer showServer;
    QPointer<ui::CMainDlg> target(window);
    auto startServer = [&showServer, app, target] {
        const auto started = showServer.Start(platform::InstanceSocketPath(), [app, target](const std::string& line) {
            if (line != kShowWindowLine) return;
            // Queued to the UI thread, where the window is known to be alive or not.
            QMetaObject::invokeMethod(app, [target] {
                if (target) target->RequestShow();
            }, Qt::QueuedConnection);
        });
        if (!started) TARVEL_LOG(services::log::kWarn, "cannot answer other copies: " + started.Error());
    };
    QTimer lockPoll;
    if (!holdsLock || holdsLock()) {
        startServer();
    } else {
        QObject::connect(&lockPoll, &QTimer::timeout, [&] {
            if (!holdsLock()) return;
            lockPoll.stop();
            startServer();
        });
        lockPoll.start(200);
    }

    const int code = toolkit::RunMessageLoop(window);
    lockPoll.stop();
    showServer.Stop();  // before the window's memory goes: the server thread posts to it
    return code;
}

void ShowStartupMessage(const std::string& text, const std::string& caption) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    if (!HasDisplay()) return;
    Application();
    toolkit::MessageBox(nullptr, QString::fromStdString(text), QString::fromStdString(caption));
}

}  // namespace tarvel::app
