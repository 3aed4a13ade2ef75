// Runs the window tests inside one QApplication on the offscreen platform, with the toolkit
// started as the program starts it.
#include <gtest/gtest.h>

#include <QApplication>

#include "toolkit/resources.h"
#include "toolkit/toast.h"
#include "toolkit/translator.h"

// The local API library serves on a thread of its own until the process ends; the leak checker's
// pass at exit stops on that thread (sanitizer builds only), so it is left out here.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    if (!tarvel::toolkit::InitToolkit()) return 1;
    tarvel::toolkit::ApplyLanguage(QStringLiteral("translator:lang_cn"), nullptr);
    tarvel::toolkit::SetToastLayout(QStringLiteral("layout:dlg_anim_tip"));
    return RUN_ALL_TESTS();
}
