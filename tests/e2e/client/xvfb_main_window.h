// A window test with the main window open on the Xvfb display of xvfb_client_main.h; skipped where
// xdotool cannot drive the display.
#pragma once

#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>
#include <string>

#include "e2e/client/xdotool.h"
#include "ui/main_dlg.h"

namespace tarvel::testing {

class CMainWindowTest : public ::testing::Test {
protected:
    // Runs before the main window opens (port range, files of the program folder).
    virtual void BeforeWindow() {}

    void SetUp() override {
        std::string why;
        if (!CXdotool::Available(&why)) GTEST_SKIP() << why;
        BeforeWindow();
        main_ = new ui::CMainDlg();
        ASSERT_TRUE(main_->Create(nullptr));
        main_->ShowWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main_));
    }
    void TearDown() override {
        if (main_) {
            main_->DestroyWindow();
            EXPECT_TRUE(QTest::qWaitFor([this] { return main_.isNull(); }, 5000));
        }
    }

    QPointer<ui::CMainDlg> main_;
};

}  // namespace tarvel::testing
