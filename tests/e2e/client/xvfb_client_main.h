// The main of a window test program that runs its windows in-process on an Xvfb display of its
// own (the xcb platform, real X input): a program folder of its own, a service address where a
// listener accepts and never answers (the windows wait at the version check, nothing else
// happens), the toolkit started as the program starts it, and a model without the local API.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "core/model.h"
#include "e2e/client/xvfb_display.h"
#include "platform/paths.h"
#include "support/sockets.h"
#include "toolkit/resources.h"
#include "toolkit/toast.h"
#include "toolkit/translator.h"

namespace tarvel::testing {

// Runs the tests; onDisplay runs once the display is up (to start helpers on it). Ends the
// process: exchanges with the silent listener are still waiting on their threads.
[[noreturn]] inline void RunWindowTestsUnderXvfb(int argc, char** argv, const char* name,
                                                 const std::function<void()>& onDisplay = {},
                                                 const std::function<void()>& afterTests = {}) {
    namespace fs = std::filesystem;
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) std::_Exit(RUN_ALL_TESTS());
    CXvfb xvfb;
    if (!xvfb.Start()) {
        std::fprintf(stderr, "no Xvfb display\n");
        std::_Exit(1);
    }
    ::setenv("DISPLAY", xvfb.Display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (onDisplay) onDisplay();
    const fs::path folder = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    platform::SetProgramFolderForTesting(folder.string() + "/");
    uint16_t port = 0;
    const int silent = ListenLoopback(&port);  // never answers: every exchange with it hangs
    ::setenv("TARVEL_API_HOST", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    ::setenv("TARVEL_LOCAL_IP", "127.0.0.1", 1);

    int code = 1;
    {
        QApplication app(argc, argv);
        app.setQuitOnLastWindowClosed(false);
        toolkit::InitToolkit();
        toolkit::ApplyLanguage(QStringLiteral("translator:lang_cn"), nullptr);
        toolkit::SetToastLayout(QStringLiteral("layout:dlg_anim_tip"));
        core::ModelOptions modelOptions;
        modelOptions.localApiLibrary = folder.string() + "/none.so";  // no local API needed here
        auto model = core::CModel::Create("tarvel", modelOptions);
        model->Start();
        core::CController::Instance()->SetModel(model);
        code = RUN_ALL_TESTS();
    }
    if (afterTests) afterTests();
    if (silent >= 0) ::close(silent);
    xvfb.Stop();
    std::error_code ec;
    fs::remove_all(folder, ec);
    std::_Exit(code);
}

}  // namespace tarvel::testing
