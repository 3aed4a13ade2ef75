// The settings page's port list and the bind menu's port list under Xvfb, scrolled with the mouse
// wheel through xdotool as a user scrolls them: each opening reads the machine's socket tables
// once, however many rows are painted while scrolling (counted through the platform's count of
// looks, not timed).
#include <gtest/gtest.h>

#include <QPointer>
#include <QScrollBar>
#include <QTest>

#include "core/model.h"
#include "e2e/client/child_window.h"
#include "e2e/client/xdotool.h"
#include "e2e/client/xvfb_client_main.h"
#include "e2e/client/xvfb_main_window.h"
#include "platform/port_tables.h"
#include "toolkit/list_view.h"
#include "toolkit/menu.h"
#include "ui/main_dlg.h"
#include "ui/setting_dlg.h"

using namespace tarvel;
using tarvel::testing::ChildWindow;
using tarvel::testing::CXdotool;

namespace {

// Moves the pointer to the centre of a widget on the screen. (Not with --sync: it waits for a
// motion that never comes when the pointer is already there.)
bool PointAt(QWidget* widget) {
    const QPoint centre = widget->mapToGlobal(widget->rect().center());
    const bool moved = CXdotool::Run({"mousemove", std::to_string(centre.x()), std::to_string(centre.y())});
    QTest::qWait(100);
    return moved;
}

// Turns the wheel down over the list, a few notches at a time, letting each step paint; the
// scroll position it reached (0 when nothing scrolled).
int ScrollDown(toolkit::CListView* list, int notches) {
    if (!PointAt(list->View()->viewport())) return 0;
    for (int i = 0; i < notches; i += 5) {
        CXdotool::Run({"click", "--repeat", "5", "--delay", "20", "5"});
        QTest::qWait(60);
    }
    QTest::qWait(200);
    return list->View()->verticalScrollBar()->value();
}

class ScanOnce : public tarvel::testing::CMainWindowTest {
protected:
    void BeforeWindow() override { core::CController::Instance()->Model()->SetPortRange(30000, 1500); }
};

TEST_F(ScanOnce, TheSettingsListLooksOncePerOpeningWhileItScrolls) {
    for (int opening = 0; opening < 2; ++opening) {
        const uint64_t before = platform::PortTableLooks();
        main_->FindChildByName(QStringLiteral("name_settings_btn"))->Click();
        ui::CSettingDlg* page = ChildWindow<ui::CSettingDlg>(main_);
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->isVisible(); }, 5000));
        auto* list = page->FindChildByName2<toolkit::CListView>(QStringLiteral("name_used_port_list"));
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->GetCount(), 1500);
        EXPECT_GT(ScrollDown(list, 60), 0) << "the wheel did not scroll the list";
        EXPECT_EQ(platform::PortTableLooks() - before, 1u) << "opening " << opening;
        page->FindChildByName(QStringLiteral("name_setting_close"))->Click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page->isVisible(); }, 5000));
    }
}

TEST_F(ScanOnce, TheBindMenuPortListLooksOncePerOpeningWhileItScrolls) {
    const uint64_t before = platform::PortTableLooks();
    main_->ShowBindMenu(-1, main_->mapToGlobal(QPoint(60, 120)));
    QPointer<toolkit::CControl> menu;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (menu = tarvel::testing::OpenMenu(main_)) != nullptr; }, 5000));
    // Hovering "Forward Port To Proxy" opens the port list beside it.
    toolkit::CControl* forward = tarvel::testing::MenuItem(menu, 2);
    ASSERT_NE(forward, nullptr);
    ASSERT_TRUE(PointAt(forward));
    toolkit::CListView* list = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return (list = tarvel::testing::InOpenMenu<toolkit::CListView>(menu, QStringLiteral("name_menu_port_list"))) != nullptr;
    }, 5000)) << "the port list is not beside the menu";
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 5000)) << "the port list did not open";
    ASSERT_EQ(list->GetCount(), 1500);
    EXPECT_GT(ScrollDown(list, 60), 0) << "the wheel did not scroll the list";
    EXPECT_EQ(platform::PortTableLooks() - before, 1u);
    // Escape closes the port list, a second Escape the menu.
    ASSERT_TRUE(CXdotool::Run({"key", "Escape"}));
    ASSERT_TRUE(CXdotool::Run({"key", "Escape"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !menu || !menu->isVisible(); }, 5000)) << "Escape left the bind menu open";
}

}  // namespace

int main(int argc, char** argv) { tarvel::testing::RunWindowTestsUnderXvfb(argc, argv, "tarvel-scan"); }
