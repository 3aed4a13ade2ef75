// Runs the window tests inside one QApplication on the offscreen platform, with the toolkit
// started as the program starts it.
#include <gtest/gtest.h>

#include <QApplication>

#include "toolkit/resources.h"
#include "toolkit/toast.h"
#include "toolkit/translator.h"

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
