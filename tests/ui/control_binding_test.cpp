// A view binds its controls once; a name its layout lacks is one error line naming the layout and
// the name, and the controls that are there bind without a word.
#include "ui/control_binding.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "services/logger.h"
#include "support/temp_folder.h"
#include "toolkit/list_view.h"
#include "toolkit/menu.h"
#include "toolkit/widgets.h"
#include "ui/list_adapters.h"

namespace tarvel::ui {
namespace {

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

std::string LogText() {
    services::log::Flush();
    std::ifstream file(services::log::CurrentFile());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ControlBinding, ALayoutWithoutOneControlIsLoggedOnceAsAnError) {
    testing::CTempFolder folder;
    services::log::Start(folder.WithoutSlash());

    toolkit::CHostWnd tip(QStringLiteral("LAYOUT:dlg_tip"));
    ASSERT_TRUE(tip.Create());
    // The layout as a later edit might leave it: the button renamed away.
    delete tip.FindChildByName(QStringLiteral("name_tip_btn"));

    EXPECT_NE(BindControl(tip, "name_tip_close"), nullptr);
    EXPECT_NE(BindControl<toolkit::CTabCtrl>(tip, "name_tip_tab"), nullptr);
    EXPECT_EQ(BindControl(tip, "name_tip_btn"), nullptr);
    // A control of another kind than the view needs is as good as missing.
    EXPECT_EQ(BindControl<toolkit::CTabCtrl>(tip, "name_tip_text"), nullptr);
    // Looked up again (a dialog opened twice): no second line.
    EXPECT_EQ(BindControl(tip, "name_tip_btn"), nullptr);
    // A list's row item is filled for every row painted: its missing cell is one line too.
    toolkit::CControl* item = tip.FindChildByName(QStringLiteral("name_tip_tab"));
    for (int row = 0; row < 3; ++row) EXPECT_EQ(BindControlIn(*item, QStringLiteral("row of dlg_tip"), "name_cell"), nullptr);

    services::log::Flush();
    std::ifstream file(services::log::CurrentFile());
    std::stringstream text;
    text << file.rdbuf();
    const std::string log = text.str();
    services::log::Stop();

    EXPECT_EQ(Count(log, "has no control"), 3u) << log;
    EXPECT_EQ(Count(log, "row of dlg_tip has no control \"name_cell\""), 1u) << log;
    EXPECT_EQ(Count(log, "layout LAYOUT:dlg_tip has no control \"name_tip_btn\""), 1u) << log;
    EXPECT_EQ(Count(log, "layout LAYOUT:dlg_tip has no control \"name_tip_text\""), 1u) << log;
    for (const char* present : {"\"name_tip_close\"", "\"name_tip_tab\""}) EXPECT_EQ(Count(log, present), 0u) << log;
    const size_t line = log.find("name_tip_btn");
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(log.rfind("ERROR", line), std::string::npos) << "logged below error level: " << log;
}

// The bind menu is built each time it opens: a control its file lacks is one line however often.
TEST(ControlBinding, TheBindMenusMissingControlsAreLoggedOnceEach) {
    testing::CTempFolder folder;
    services::log::Start(folder.WithoutSlash());
    constexpr int kConnect = 1;
    {
        toolkit::CMenu whole;
        ASSERT_TRUE(whole.LoadMenu(QStringLiteral("smenu:menu_bind_port")));
        const BindMenuControls found = FindBindMenuControls(whole, kConnect);
        EXPECT_NE(found.portList, nullptr);
        EXPECT_NE(found.rangeText, nullptr);
        EXPECT_NE(found.connect, nullptr);
    }
    EXPECT_EQ(Count(LogText(), "menu smenu:menu_bind_port"), 0u);
    for (int opened = 0; opened < 3; ++opened) {
        toolkit::CMenu menu;
        ASSERT_TRUE(menu.LoadMenu(QStringLiteral("smenu:menu_bind_port")));
        // The menu as a later edit might leave it: the range line renamed away.
        delete menu.FindChildByName(QStringLiteral("name_menu_text"));
        const BindMenuControls found = FindBindMenuControls(menu, kConnect);
        EXPECT_EQ(found.rangeText, nullptr);
        EXPECT_NE(found.portList, nullptr);
        // An item id the file does not hold.
        EXPECT_EQ(FindBindMenuControls(menu, 99).connect, nullptr);
    }
    const std::string log = LogText();
    services::log::Stop();
    EXPECT_EQ(Count(log, "menu smenu:menu_bind_port has no control \"name_menu_text\""), 1u) << log;
    EXPECT_EQ(Count(log, "menu smenu:menu_bind_port has no control \"item 99\""), 1u) << log;
    EXPECT_EQ(Count(log, "has no control"), 2u) << log;
}

}  // namespace
}  // namespace tarvel::ui
