// Pop-up menus from menu resources, with a list view inside an item, and the tray icon.
#include <gtest/gtest.h>

#include "toolkit/host_window.h"
#include "toolkit/list_view.h"
#include "toolkit/menu.h"
#include "toolkit/tray_icon.h"
#include "toolkit_test_util.h"

namespace tarvel::toolkit {
namespace {

using testing::ClickControl;

class CMenuPortAdapter : public CListAdapterBase {
public:
    explicit CMenuPortAdapter(CMenu* menu) : menu_(menu) {}
    int GetCount() override { return 1500; }
    void GetView(int position, CControl* item) override {
        item->FindChildByName(QStringLiteral("name_menu_port"))->SetText(QStringLiteral("%1(空闲)").arg(30000 + position));
    }
    void OnItemClick(int position) override {
        clicked.push_back(position);
        menu_->Close();  // the bind closes the menu, then binds
    }
    std::vector<int> clicked;

private:
    CMenu* menu_;
};

class MenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(main.Create());
        main.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
        main.OnMenuCommand([this](int id) { commands.push_back(id); });
    }
    CHostWnd main{QStringLiteral("LAYOUT:XML_MAINWND")};
    std::vector<int> commands;
};

TEST_F(MenuTest, BindMenuHasItsItemsAndHostedControlsBeforeItOpens) {
    CMenu menu;
    ASSERT_TRUE(menu.LoadMenu(QStringLiteral("smenu:menu_bind_port")));
    EXPECT_EQ(menu.Context(), QStringLiteral("menu_bind_port"));
    for (int id : {1, 2, 3, 19}) EXPECT_NE(menu.ItemById(id), nullptr) << id;
    EXPECT_EQ(menu.ItemById(1)->height(), 26);
    EXPECT_EQ(menu.ItemById(19)->height(), 390);
    auto* list = menu.FindChildByName2<CListView>(QStringLiteral("name_menu_port_list"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ItemHeight(), 26);
    CControl* text = menu.FindChildByName(QStringLiteral("name_menu_text"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->GetText(), QStringLiteral("Forward 30000-30060"));
    const int width = menu.LevelWidget(0)->width();
    EXPECT_GE(width, 126);
    EXPECT_LE(width, 302);
    EXPECT_FALSE(menu.IsOpen());
    menu.TrackPopup(main.mapToGlobal(QPoint(300, 300)), &main);
    // Items stack downwards, each as high as it says.
    EXPECT_EQ(menu.ItemById(2)->y(), menu.ItemById(1)->geometry().bottom() + 1);
    EXPECT_EQ(menu.ItemById(3)->y(), menu.ItemById(2)->geometry().bottom() + 1);
    EXPECT_EQ(menu.LevelWidget(0)->height(), 6 + 3 * 26 + 6);
    menu.Close();
    EXPECT_FALSE(CMenu().LoadMenu(QStringLiteral("smenu:no_such_menu")));
}

// A text set after the menu was built (the tray's system proxy item names the port in use) widens
// the menu when it opens, so the text is not cut off; the menu never grows past its maxWidth.
TEST_F(MenuTest, ATextSetAfterLoadingWidensTheMenuWhenItOpens) {
    CMenu menu;
    ASSERT_TRUE(menu.LoadMenu(QStringLiteral("smenu:menu_tray_login")));
    CControl* item = menu.ItemById(8);
    ASSERT_NE(item, nullptr);
    const QFontMetrics fm(menu.LevelWidget(0)->font());
    struct Case {
        QString text;
        bool fits;  // within maxWidth (300)
    };
    for (const Case& c : {Case{QStringLiteral("System proxy: port 65535"), true},
                          Case{QString(80, QLatin1Char('W')), false}}) {
        item->SetText(c.text);
        menu.TrackPopup(main.mapToGlobal(QPoint(300, 300)), &main);
        ASSERT_TRUE(menu.IsOpen());
        const int needed = fm.horizontalAdvance(c.text) + 60;  // the check box and the margins
        if (c.fits) {
            EXPECT_GE(item->width(), needed) << c.text.toStdString();
        } else {
            EXPECT_LE(menu.LevelWidget(0)->width(), 302);
        }
        EXPECT_EQ(item->width(), menu.LevelWidget(0)->width() - 2);
        menu.Close();
    }
}

TEST_F(MenuTest, PlainItemSendsItsCommandToTheOwnerAndCloses) {
    CMenu menu;
    ASSERT_TRUE(menu.LoadMenu(QStringLiteral("SMENU:menu_bind_port")));
    menu.TrackPopup(main.mapToGlobal(QPoint(300, 300)), &main);
    ASSERT_TRUE(menu.IsOpen());
    ClickControl(menu.ItemById(3));  // holds a text: no command, the menu stays
    EXPECT_TRUE(menu.IsOpen());
    EXPECT_TRUE(commands.empty());
    ClickControl(menu.ItemById(1));
    EXPECT_FALSE(menu.IsOpen());
    EXPECT_EQ(commands, std::vector<int>{1});
}

TEST_F(MenuTest, ClickThroughTheListInsideTheSubMenu) {
    CMenu menu;
    ASSERT_TRUE(menu.LoadMenu(QStringLiteral("smenu:menu_bind_port")));
    auto* list = menu.FindChildByName2<CListView>(QStringLiteral("name_menu_port_list"));
    auto adapter = std::make_shared<CMenuPortAdapter>(&menu);
    list->SetAdapter(adapter);
    menu.FindChildByName(QStringLiteral("name_menu_text"))->SetText(QStringLiteral("Forword 30000-31499"));
    menu.TrackPopup(main.mapToGlobal(QPoint(200, 200)), &main);

    ClickControl(menu.ItemById(2));  // opens the sub-menu
    QWidget* sub = menu.LevelWidget(1);
    ASSERT_NE(sub, nullptr);
    ASSERT_TRUE(sub->isVisible());
    EXPECT_TRUE(menu.IsOpen());
    EXPECT_TRUE(commands.empty());
    EXPECT_EQ(list->GetCount(), 1500);

    list->SetSel(40);  // scrolled down to row 40
    const QRect row = list->View()->visualRect(list->View()->model()->index(39, 0));
    ASSERT_TRUE(list->View()->viewport()->rect().contains(row.center()));
    QTest::mouseClick(list->View()->viewport(), Qt::LeftButton, {}, row.center());
    EXPECT_EQ(adapter->clicked, std::vector<int>{39});
    EXPECT_FALSE(menu.IsOpen());
    EXPECT_FALSE(sub->isVisible());
    EXPECT_TRUE(commands.empty());  // the list's click is the adapter's, not a menu command
}

TEST_F(MenuTest, APressOutsideEveryLevelClosesTheWholeMenu) {
    CMenu menu;
    ASSERT_TRUE(menu.LoadMenu(QStringLiteral("smenu:menu_bind_port")));
    menu.TrackPopup(main.mapToGlobal(QPoint(200, 200)), &main);
    ClickControl(menu.ItemById(2));  // opens the sub-menu
    QWidget* top = menu.LevelWidget(0);
    QWidget* sub = menu.LevelWidget(1);
    ASSERT_TRUE(sub->isVisible());
    // A press on the first level keeps the menu open; one beside both levels closes both.
    QTest::mousePress(sub, Qt::LeftButton, {}, sub->mapFromGlobal(top->mapToGlobal(QPoint(5, 5))));
    EXPECT_TRUE(menu.IsOpen());
    EXPECT_TRUE(sub->isVisible());
    QTest::mousePress(sub, Qt::LeftButton, {}, sub->mapFromGlobal(top->mapToGlobal(QPoint(-40, -40))));
    EXPECT_FALSE(menu.IsOpen());
    EXPECT_FALSE(sub->isVisible());
    EXPECT_TRUE(commands.empty());
    // Escape closes an open menu too.
    menu.TrackPopup(main.mapToGlobal(QPoint(200, 200)), &main);
    ASSERT_TRUE(menu.IsOpen());
    QTest::keyClick(top, Qt::Key_Escape);
    EXPECT_FALSE(menu.IsOpen());
}

TEST_F(MenuTest, MenuTextsTranslateInTheMenuContext) {
    testing::CLanguageScope chinese(ELanguage::Chinese);
    CMenu menu;
    ASSERT_TRUE(menu.LoadMenu(QStringLiteral("smenu:menu_bind_port")));
    menu.TrackPopup(QPoint(10, 10), &main);
    EXPECT_EQ(menu.ItemById(2)->GetText(), QStringLiteral("转发端口到代理"));
    EXPECT_EQ(menu.ItemById(1)->GetText(), QStringLiteral("连接"));
    EXPECT_EQ(menu.FindChildByName(QStringLiteral("name_menu_text"))->GetText(), QStringLiteral("转发端口 30000-30060"));
    menu.FindChildByName(QStringLiteral("name_menu_text"))->SetText(QStringLiteral("Forword 30000-31499"));
    EXPECT_EQ(menu.FindChildByName(QStringLiteral("name_menu_text"))->GetText(), QStringLiteral("Forword 30000-31499"));
    menu.Close();
}

TEST_F(MenuTest, TrayIconTipClicksAndMenu) {
    CTrayIcon* tray = main.FindTrayIcon(110);
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(main.FindTrayIcon(111), nullptr);
    tray->SetTip(QStringLiteral("tarvel:1.0.0.5"));
    EXPECT_EQ(tray->Tip(), QStringLiteral("tarvel:1.0.0.5"));
    tray->Show();  // no tray on the offscreen platform; the icon is still kept
    EXPECT_TRUE(tray->IsVisible());

    // Left click: minimise; again (minimised, or hidden after "minimise to tray"): restore.
    tray->Activate(false, QPoint());
    EXPECT_TRUE(main.IsMinimizedOrHidden());
    tray->Activate(false, QPoint());
    EXPECT_FALSE(main.IsMinimizedOrHidden());
    main.hide();
    tray->Activate(false, QPoint());
    EXPECT_TRUE(main.isVisible());

    // Right click: the tray menu with the main window as owner; "Exit" is command 6.
    testing::CLanguageScope chinese(ELanguage::Chinese);
    tray->Activate(true, main.mapToGlobal(QPoint(50, 50)));
    CMenu* menu = tray->Menu();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(menu->IsOpen());
    EXPECT_EQ(menu->ItemById(7)->GetText(), QStringLiteral("显示窗口"));
    EXPECT_EQ(menu->ItemById(6)->GetText(), QStringLiteral("退出"));
    ClickControl(menu->ItemById(6));
    EXPECT_EQ(commands, std::vector<int>{6});
    EXPECT_FALSE(menu->IsOpen());
}

}  // namespace
}  // namespace tarvel::toolkit
