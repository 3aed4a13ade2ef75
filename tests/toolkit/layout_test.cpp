// Windows built from their layout resources: sizes, controls by name, attributes, events.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <thread>

#include "toolkit/host_window.h"
#include "toolkit/list_view.h"
#include "toolkit/message_box.h"
#include "toolkit/resources.h"
#include "toolkit/tray_icon.h"
#include "toolkit/widgets.h"
#include "toolkit_test_util.h"

namespace tarvel::toolkit {
namespace {

using testing::ClickControl;

// One row of expectations for a layout: the name it is loaded by, the size of the window it gives,
// its translation context, and the controls that must be found in it with their kinds. A width of
// 0 or less means that the width is not checked, while the height is compared in each row. An
// empty control list leaves just the size, context and title checks.
struct WindowCase {
    const char* layout;
    int width;
    int height;
    const char* context;
    std::vector<std::pair<const char*, EControlKind>> controls;
};

// The table is built on the first call and handed out by reference afterwards. Its row count is
// compared with the number of layout resources, so a layout that is added or removed needs its row
// here changed too.
const std::vector<WindowCase>& Windows() {
    using K = EControlKind;
    // Names are matched exactly, odd spellings included, so a renamed control must be renamed here
    // as well. The last row writes its prefix in lower case, which makes the table also check that
    // both spellings of the prefix load.
    static const std::vector<WindowCase> cases = {
        {"LAYOUT:dlg_login", 990, 630, "dlg_login",
         {{"name_login_close", K::Button}, {"name_login_username", K::Edit}, {"name_login_password", K::Edit},
          {"name_error_info", K::Text}, {"name_login_remember_password", K::Check}, {"name_link_findpass", K::Link},
          {"name_login_btn", K::Button}, {"name_link_sign_up", K::Link}}},
        {"LAYOUT:XML_MAINWND", 1020, 660, "dlg_main",
         {{"name_caption_title", K::Text}, {"name_caption_refresh_btn", K::Button}, {"name_show_language_wnd", K::Panel},
          {"name_language_btn", K::Button}, {"name_language_icon", K::Image}, {"name_language_text", K::Text},
          {"name_language_sanjiao", K::Image}, {"name_caption_username_icon", K::Image}, {"name_caption_username", K::Text},
          {"name_caption_sanjiao", K::Image}, {"name_caption_min", K::Button}, {"name_caption_close", K::Button},
          {"name_language_wnd", K::Panel}, {"name_language_list", K::List}, {"name_proxy_list_btn", K::Radio},
          {"name_today_list_btn", K::Radio}, {"name_api_btn", K::Radio}, {"name_settings_btn", K::Button},
          {"name_ips_value", K::Text}, {"name_main_Recharge_btn", K::Button}, {"name_localProxy_ip", K::Text},
          {"name_check_local_ip", K::Button}, {"name_loacl_ip", K::Text}, {"name_main_list_tab", K::Tab},
          {"name_proxy_list", K::List}, {"name_ProxyList_PortForwardList_btn", K::Button},
          {"name_ProxyList_Refresh_btn", K::Button}, {"name_ProxyList_Country_code_btn", K::Link},
          {"name_today_list", K::List}, {"name_TodayList_PortForwardList_btn", K::Button},
          {"name_TodayList_Refresh_btn", K::Button}, {"name_TodayList_Country_code_btn", K::Link},
          {"name_api_num_edit", K::Edit}, {"name_api_url_edit", K::Edit}, {"name_api_copy_btn", K::Button},
          {"name_number_big", K::Text}, {"name_API_PortForwardList_btn", K::Button}, {"name_API_Country_code_btn", K::Link},
          {"name_country_text", K::Edit}, {"name_country_btn", K::Button}, {"name_country_list_wnd", K::Panel},
          {"name_country_list", K::List}, {"name_state_text", K::Edit}, {"name_state_btn", K::Button},
          {"name_state_list_wnd", K::Panel}, {"name_state_list", K::List}, {"name_city_text", K::Edit},
          {"name_city_btn", K::Button}, {"name_city_list_wnd", K::Panel}, {"name_city_list", K::List},
          {"name_zip_wnd", K::Panel}, {"name_mid_zip_edit", K::Edit}, {"name_type_wnd", K::Panel},
          {"name_type_btn", K::Button}, {"name_type_text", K::Text}, {"name_mid_type_edit", K::Edit},
          {"name_type_list_wnd", K::Panel}, {"name_type_list", K::List}, {"name_start_proxy_btn", K::Button},
          {"name_shadow_bg", K::Image}}},
        {"LAYOUT:dlg_tip", 360, 201, "dlg_tip",
         {{"name_tip_close", K::Button}, {"name_tip_tab", K::Tab}, {"name_tip_text", K::Text}, {"name_tip_btn", K::Button}}},
        {"LAYOUT:dlg_update", 638, 430, "dlg_update",
         {{"name_update_version", K::Text}, {"name_text1", K::Text}, {"name_text2", K::Text},
          {"name_update_progress_win", K::Panel}, {"txt_login_infro", K::Text}, {"autodown_process", K::Progress},
          {"name_update_close", K::Button}}},
        {"LAYOUT:page_setting", 480, 288, "page_setting",
         {{"name_setting_close", K::Button}, {"name_begin_port_edit", K::Edit}, {"name_port_number_port_edit", K::Edit},
          {"name_setting_used_btn", K::Button}, {"name_used_port_list", K::List}}},
        {"LAYOUT:page_port_forward_list", 881, 430, "page_port_forward_list",
         {{"name_port_forward_close", K::Button}, {"name_free_all_btn", K::Button}, {"name_copy_all_btn", K::Button},
          {"name_bound_only_btn", K::Button}, {"name_port_forward_list", K::List}}},
        {"LAYOUT:page_username", 195, 153, "page_username",
         {{"name_username_id", K::Text}, {"name_Recharge_link", K::Link}, {"name_real_auth_btn_user", K::Button},
          {"name_real_auth_btn_yes", K::Button}, {"name_help_center_link", K::Link}, {"name_update_link", K::Link},
          {"name_log_out", K::Link}}},
        {"LAYOUT:DLG_REAL_AUTH", 360, 220, "dlg_real_auth", {}},
        {"layout:dlg_anim_tip", -1, 32, "", {{"txt_tip", K::Text}}},
    };
    return cases;
}

TEST(Layout, EveryWindowHasItsSizeContextAndControls) {
    // Compares counts, not names: a new layout without a row fails here, but a layout swapped for
    // another fails at its Create below. The loop still runs after a mismatch, so the rows that
    // exist are checked anyway.
    EXPECT_EQ(ResourceNames(QStringLiteral("layout")).size(), int(Windows().size()));
    for (const WindowCase& c : Windows()) {
        SCOPED_TRACE(c.layout);
        CHostWnd window(QString::fromLatin1(c.layout));
        // Create builds the controls from the layout, so the checks after it mean nothing when it
        // fails; the assertion ends the whole test, not just this row.
        ASSERT_TRUE(window.Create());
        // The tip layout has -1 here and skips this check; its height of 32 is still compared just
        // below.
        if (c.width > 0) {
            EXPECT_EQ(window.size(), QSize(c.width, c.height));
        }
        EXPECT_EQ(window.height(), c.height);
        EXPECT_EQ(window.TranslationContext(), QString::fromLatin1(c.context));
        EXPECT_TRUE(window.windowTitle().isEmpty());
        for (const auto& [name, kind] : c.controls) {
            CControl* control = window.FindChildByName(QString::fromLatin1(name));
            // The pointer is used on the next line, so a missing name has to stop the test. The
            // rows after it then go unchecked until that name is put right.
            ASSERT_NE(control, nullptr) << name;
            EXPECT_EQ(control->Kind(), kind) << name;
        }
    }
}

TEST(Layout, MissingLayoutFailsAndUnknownNameFindsNothing) {
    CHostWnd missing(QStringLiteral("LAYOUT:no_such_window"));
    // An unknown layout is reported through the return value, so callers have to look at what
    // Create returns.
    EXPECT_FALSE(missing.Create());
    CHostWnd login(QStringLiteral("LAYOUT:dlg_login"));
    ASSERT_TRUE(login.Create());
    EXPECT_EQ(login.FindChildByName(QStringLiteral("name_official_website")), nullptr);
    // This name does exist in the layout, as a button. The typed lookup gives null for a control
    // of another type just as for a missing one, so null does not prove that the name is absent.
    EXPECT_EQ(login.FindChildByName2<CEdit>(QStringLiteral("name_login_btn")), nullptr);
}

TEST(Layout, GeometryFollowsPositions) {
    CHostWnd login(QStringLiteral("LAYOUT:dlg_login"));
    ASSERT_TRUE(login.Create());
    login.show();
    CControl* panel = login.FindChildByName(QStringLiteral("login_panel"));
    ASSERT_NE(panel, nullptr);
    // Centring works out as (990 - 340) / 2 = 325 across and (630 - 305) / 2 = 162.5 down; the
    // expected 163 shows that the half is rounded up.
    EXPECT_EQ(panel->geometry(), QRect(325, 163, 340, 305));  // centred on 990 x 630
    auto* user = login.FindChildByName(QStringLiteral("name_login_username"));
    // Coordinates are relative to the parent widget, not to the window. Starting at 16 with a
    // width of 308, the edit ends at 324, which leaves the same 16 pixels free in a width of 340.
    EXPECT_EQ(user->geometry(), QRect(16, 77, 308, 30));
    EXPECT_EQ(login.FindChildByName(QStringLiteral("name_login_password"))->size(), QSize(308, 30));
    EXPECT_EQ(login.FindChildByName(QStringLiteral("name_login_btn"))->pos(), QPoint(16, 230));
    // "-40" counts from the right edge.
    EXPECT_EQ(login.FindChildByName(QStringLiteral("name_login_close"))->geometry().left(), 340 - 40);

    CHostWnd main(QStringLiteral("LAYOUT:XML_MAINWND"));
    ASSERT_TRUE(main.Create());
    main.show();
    // Maps a control's top left corner through its parents to the main window, so controls nested
    // at different depths can be compared in one system of coordinates. The name must exist, as
    // the pointer is used without a check.
    auto windowRect = [&](const char* name) {
        CControl* c = main.FindChildByName(QString::fromLatin1(name));
        return QRect(c->mapTo(&main, QPoint(0, 0)), c->size());
    };
    // Content sits 15 pixels inside each edge; the list area starts at x 180 of the content.
    EXPECT_EQ(windowRect("name_shadow_bg"), QRect(15, 15, 990, 630));
    EXPECT_EQ(windowRect("name_proxy_list_btn"), QRect(15, 15 + 92, 160, 40));
    EXPECT_EQ(windowRect("name_proxy_list").size(), QSize(760, 332));
    EXPECT_EQ(windowRect("name_language_wnd").size(), QSize(139, 92));
    EXPECT_EQ(windowRect("name_country_list_wnd").size(), QSize(146, 200));
    // The sum is the content's inset (15), the start of the list area (180) and the button's own
    // offset in it (634), so its left edge is at 829 in the window.
    EXPECT_EQ(windowRect("name_start_proxy_btn").left(), 15 + 180 + 634);
    // Row heights belong to the single list, not to the toolkit: three lists of the same window
    // give 36, 37 and 35.
    EXPECT_EQ(main.FindChildByName2<CListView>(QStringLiteral("name_proxy_list"))->ItemHeight(), 36);
    EXPECT_EQ(main.FindChildByName2<CListView>(QStringLiteral("name_country_list"))->ItemHeight(), 37);
    EXPECT_EQ(main.FindChildByName2<CListView>(QStringLiteral("name_language_list"))->ItemHeight(), 35);
}

TEST(Layout, FirstOfTwoSameNamesIsFoundAndLayoutTextsAreKept) {
    CHostWnd main(QStringLiteral("LAYOUT:XML_MAINWND"));
    ASSERT_TRUE(main.Create());
    // The texts are read straight after Create, with no show() and no handler set, so they are the
    // ones the window starts with before any program code fills it in.
    EXPECT_EQ(main.FindChildByName(QStringLiteral("name_localProxy_ip"))->GetText(), QStringLiteral("127.0.0.1:random"));
    EXPECT_EQ(main.FindChildByName(QStringLiteral("name_api_url_edit"))->GetText(),
              QStringLiteral("http://127.0.0.1:21100/api/get_ip_list?num=1&country=all"));
    EXPECT_EQ(main.FindChildByName(QStringLiteral("name_api_num_edit"))->GetText(), QStringLiteral("1"));
    EXPECT_EQ(main.FindChildByName(QStringLiteral("name_type_text"))->GetText(), QStringLiteral("json"));
    EXPECT_EQ(main.FindChildByName(QStringLiteral("name_ips_value"))->GetText(), QStringLiteral("0"));
    EXPECT_TRUE(main.FindChildByName(QStringLiteral("name_proxy_list_btn"))->IsChecked());
    // The window is never shown in this test, so isVisible() would be false for all its children.
    // isHidden() tells apart a control that is itself hidden from one that merely waits for its
    // parent to be shown.
    EXPECT_TRUE(main.FindChildByName(QStringLiteral("name_shadow_bg"))->isHidden());
    EXPECT_TRUE(main.FindChildByName(QStringLiteral("name_type_wnd"))->isHidden());
    auto* tip = new CDialog(QStringLiteral("LAYOUT:dlg_tip"));
    ASSERT_TRUE(tip->Create());
    // The comparison is exact: the text holds a full-width comma, and a line break followed by a
    // space.
    EXPECT_EQ(tip->FindChildByName(QStringLiteral("name_tip_text"))->GetText(),
              QStringLiteral("Your IP number has been used up，please\n renew."));
    delete tip;
    CHostWnd setting(QStringLiteral("LAYOUT:page_setting"));
    ASSERT_TRUE(setting.Create());
    EXPECT_FALSE(setting.FindChildByName(QStringLiteral("name_begin_port_edit"))->isEnabled());
    EXPECT_EQ(setting.FindChildByName(QStringLiteral("name_port_number_port_edit"))->GetText(), QStringLiteral("1500"));
    CHostWnd forwards(QStringLiteral("LAYOUT:page_port_forward_list"));
    ASSERT_TRUE(forwards.Create());
    // A hidden control is still found by its name, so code can look it up first and show it later.
    EXPECT_TRUE(forwards.FindChildByName(QStringLiteral("name_free_all_btn"))->isHidden());
    EXPECT_TRUE(forwards.FindChildByName(QStringLiteral("name_copy_all_btn"))->isHidden());
    CHostWnd login(QStringLiteral("LAYOUT:dlg_login"));
    ASSERT_TRUE(login.Create());
    auto* password = login.FindChildByName2<CEdit>(QStringLiteral("name_login_password"));
    // Echo mode and placeholder are properties of Qt's line edit inside the control, which is why
    // they are asked through LineEdit().
    EXPECT_EQ(password->LineEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(password->LineEdit()->placeholderText(), QStringLiteral("Password"));
}

TEST(Layout, ShowHrefCheckSkinTabAndTexts) {
    CHostWnd main(QStringLiteral("LAYOUT:XML_MAINWND"));
    ASSERT_TRUE(main.Create());
    // Needed for the checks below: isVisible() is true only when the parents are visible too, so
    // without this call a control with "show" set to "1" would still count as invisible.
    main.show();
    CControl* shadow = main.FindChildByName(QStringLiteral("name_shadow_bg"));
    EXPECT_TRUE(shadow->SetAttribute(QStringLiteral("show"), QStringLiteral("1")));
    EXPECT_TRUE(shadow->isVisible());
    shadow->SetAttribute(QStringLiteral("show"), QStringLiteral("0"));
    EXPECT_FALSE(shadow->isVisible());

    // "pos" moves a control at run time (the language list under its button).
    CControl* languages = main.FindChildByName(QStringLiteral("name_language_wnd"));
    // The first two numbers place the panel within the content, which itself starts at 15,15, and
    // the two with "@" come out as its width and height. The panel therefore lands at 515,49 with
    // a size of 139 x 92.
    languages->SetAttribute(QStringLiteral("pos"), QStringLiteral("500,34,@139,@92"));
    EXPECT_EQ(languages->geometry(), QRect(15 + 500, 15 + 34, 139, 92));
    // The list inside moves along with its panel: 15 + 500 + 4 = 519 across and 15 + 34 + 6 = 55
    // down, in window coordinates.
    EXPECT_EQ(main.FindChildByName(QStringLiteral("name_language_list"))->WindowRect().topLeft(),
              QPoint(15 + 500 + 4, 15 + 34 + 6));  // inside the panel's padding

    auto* tab = main.FindChildByName2<CTabCtrl>(QStringLiteral("name_main_list_tab"));
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->PageCount(), 3);
    // Pages count from 0, so 2 is the last of the three. Selecting it shows the controls of that
    // page and hides those of the page with the proxy list.
    EXPECT_TRUE(tab->SetCurSel(2));
    EXPECT_EQ(tab->GetCurSel(), 2);
    EXPECT_TRUE(main.FindChildByName(QStringLiteral("name_api_url_edit"))->isVisible());
    EXPECT_FALSE(main.FindChildByName(QStringLiteral("name_proxy_list"))->isVisible());
    // An index past the last page is refused with false and leaves the current page as it was.
    EXPECT_FALSE(tab->SetCurSel(3));
    EXPECT_EQ(tab->GetCurSel(), 2);

    // Radios: checking one clears the others of its group.
    main.FindChildByName(QStringLiteral("name_api_btn"))->SetCheck(true);
    EXPECT_FALSE(main.FindChildByName(QStringLiteral("name_proxy_list_btn"))->IsChecked());

    CControl* icon = main.FindChildByName(QStringLiteral("name_language_icon"));
    icon->SetSkin(QStringLiteral("skin_username_icon"));
    // A skin set through SetSkin can be read back as the "skin" attribute, so both ways reach the
    // same value.
    EXPECT_EQ(icon->GetAttribute(QStringLiteral("skin")), QStringLiteral("skin_username_icon"));

    CControl* ips = main.FindChildByName(QStringLiteral("name_ips_value"));
    ips->SetText(QStringLiteral("1234"));
    EXPECT_EQ(ips->GetText(), QStringLiteral("1234"));
    // The automatic row grows with its text: "IPs" follows the number.
    auto* row = static_cast<QWidget*>(ips->parent());
    // Looks 6 pixels to the right of the number, at its middle height, in the row's own
    // coordinates, which geometry() of a child already uses. childAt skips hidden widgets, so a
    // result means that something visible stands there; which widget it is stays unchecked.
    const QWidget* unit = row->childAt(ips->geometry().right() + 6, ips->geometry().center().y());
    EXPECT_NE(unit, nullptr);
}

TEST(Layout, LinksOpenTheirHrefAndRaiseTheirCommand) {
    QStringList opened;
    // Replaces what opens addresses, so the test records them and starts no browser. The function
    // holds a reference to the local list, hence the reset at the end of the test, before that
    // list is gone.
    SetUrlOpener([&](const QString& url) { opened << url; });
    CHostWnd login(QStringLiteral("LAYOUT:dlg_login"));
    ASSERT_TRUE(login.Create());
    login.show();
    QStringList commands;
    // One handler receives the commands of all the window's controls, in the order of the clicks,
    // and tells them apart by the control passed in.
    login.OnAnyCommand([&](CControl* c) { commands << c->Name(); });
    CControl* signUp = login.FindChildByName(QStringLiteral("name_link_sign_up"));
    signUp->SetAttribute(QStringLiteral("href"), QStringLiteral("https://site.example/register"));
    ClickControl(signUp);
    CControl* forgot = login.FindChildByName(QStringLiteral("name_link_findpass"));
    ClickControl(forgot);  // no href: nothing opens
    EXPECT_EQ(opened, QStringList{QStringLiteral("https://site.example/register")});
    // Both links raise their command, with or without an href: opening an address comes on top of
    // the command and does not replace it.
    EXPECT_EQ(commands, (QStringList{QStringLiteral("name_link_sign_up"), QStringLiteral("name_link_findpass")}));
    SetUrlOpener(nullptr);
}

TEST(Layout, CommandsCheckBoxesAndEditChanges) {
    CHostWnd login(QStringLiteral("LAYOUT:dlg_login"));
    ASSERT_TRUE(login.Create());
    login.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));
    int clicks = 0;
    login.OnCommand(QStringLiteral("name_login_btn"), [&] { ++clicks; });
    CControl* button = login.FindChildByName(QStringLiteral("name_login_btn"));
    ClickControl(button);
    EXPECT_EQ(clicks, 1);
    button->setEnabled(false);
    // A disabled button swallows the click, so the count stays at 1.
    ClickControl(button);
    EXPECT_EQ(clicks, 1);
    // A press that ends outside the control is no click.
    button->setEnabled(true);
    // The release is sent to the same button, as Qt does while a button is held down, but at a
    // point 30 pixels outside its corner. Press and release must both fall inside for a command.
    QTest::mousePress(button, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(-30, -30));
    EXPECT_EQ(clicks, 1);

    CControl* remember = login.FindChildByName(QStringLiteral("name_login_remember_password"));
    EXPECT_FALSE(remember->IsChecked());
    ClickControl(remember);
    EXPECT_TRUE(remember->IsChecked());
    remember->SetCheck(false);
    EXPECT_FALSE(remember->IsChecked());

    QStringList changes;
    EXPECT_TRUE(login.OnChange(QStringLiteral("name_login_username"), [&](const QString& t) { changes << t; }));
    // Registering for changes works for edits and is refused with false for a control of another
    // kind, so a wrong name shows up at registration.
    EXPECT_FALSE(login.OnChange(QStringLiteral("name_login_btn"), [](const QString&) {}));
    auto* user = login.FindChildByName2<CEdit>(QStringLiteral("name_login_username"));
    QTest::keyClicks(user->LineEdit(), QStringLiteral("ab"));
    user->SetText(QStringLiteral("me@x.example"));
    // The handler gets the whole text after each change, not the key: typing two letters gives "a"
    // and then "ab". A text set by code is reported too, as a single change with no empty text in
    // between.
    EXPECT_EQ(changes, (QStringList{QStringLiteral("a"), QStringLiteral("ab"), QStringLiteral("me@x.example")}));
    EXPECT_EQ(user->GetText(), QStringLiteral("me@x.example"));

    // The password edit masks with the layout's "*".
    auto* password = login.FindChildByName2<CEdit>(QStringLiteral("name_login_password"));
    password->SetText(QStringLiteral("secret"));
    EXPECT_EQ(password->LineEdit()->displayText(), QStringLiteral("******"));
}

TEST(Layout, KeysClickFocusedControlsAndEscapeRaisesTheWindowsEscapeCommand) {
    CHostWnd login(QStringLiteral("LAYOUT:dlg_login"));
    ASSERT_TRUE(login.Create());
    login.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));
    int clicks = 0, closes = 0;
    login.OnCommand(QStringLiteral("name_login_btn"), [&] { ++clicks; });
    login.OnCommand(QStringLiteral("name_login_close"), [&] { ++closes; });
    // The keys below are sent straight to the control given, so it need not hold the focus first.
    CControl* remember = login.FindChildByName(QStringLiteral("name_login_remember_password"));
    CControl* button = login.FindChildByName(QStringLiteral("name_login_btn"));
    // Space toggles a check box; Enter and Space press a button; Enter does not toggle a check box.
    QTest::keyClick(remember, Qt::Key_Space);
    EXPECT_TRUE(remember->IsChecked());
    QTest::keyClick(remember, Qt::Key_Return);
    // Still ticked from the Space before: had Return toggled it, the box would be clear again.
    EXPECT_TRUE(remember->IsChecked());
    QTest::keyClick(button, Qt::Key_Return);
    QTest::keyClick(button, Qt::Key_Enter);
    QTest::keyClick(button, Qt::Key_Space);
    // One click for each key: Return of the main block, Enter of the number pad, and Space.
    EXPECT_EQ(clicks, 3);
    // Escape does nothing until the window names its escape command.
    QTest::keyClick(&login, Qt::Key_Escape);
    EXPECT_EQ(closes, 0);
    // The escape command is given as a control's name and runs the handler registered for that
    // control, so Escape and a click on the close button end in the same code.
    login.SetEscapeCommand(QStringLiteral("name_login_close"));
    // The key is pressed in the line edit deep inside the window, not on the window itself, so it
    // has to travel up through the parents to take effect.
    QTest::keyClick(login.FindChildByName2<CEdit>(QStringLiteral("name_login_username"))->LineEdit(), Qt::Key_Escape);
    EXPECT_EQ(closes, 1);
}

TEST(Layout, MouseDownReportsTheControlUnderTheCursorOfItsOwnWindowOnly) {
    CHostWnd main(QStringLiteral("LAYOUT:XML_MAINWND"));
    ASSERT_TRUE(main.Create());
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    // Made with new and not deleted here: Create makes the main window its parent, and Qt deletes
    // children together with their parent.
    auto* login = new CHostWnd(QStringLiteral("LAYOUT:dlg_login"));
    ASSERT_TRUE(login->Create(&main));
    EXPECT_EQ(login->parentWidget(), &main);  // owned views are child windows
    QStringList mainHits;
    QStringList loginHits;
    main.OnMouseDown([&](CControl* hit, const QPoint&) { mainHits << hit->Name(); });
    login->OnMouseDown([&](CControl* hit, const QPoint&) { loginHits << hit->Name(); });

    CControl* user = main.FindChildByName(QStringLiteral("name_caption_username"));
    user->SetText(QStringLiteral("someone@x.example"));
    QTest::mouseClick(user, Qt::LeftButton, {}, QPoint(3, user->height() / 2));
    CControl* refresh = main.FindChildByName(QStringLiteral("name_caption_refresh_btn"));
    ClickControl(refresh);
    auto* zip = main.FindChildByName2<CEdit>(QStringLiteral("name_mid_zip_edit"));
    // The click lands on Qt's line edit, yet the handler is told the name of the edit control
    // around it.
    ClickControl(zip->LineEdit());
    EXPECT_EQ(mainHits, (QStringList{QStringLiteral("name_caption_username"), QStringLiteral("name_caption_refresh_btn"),
                                     QStringLiteral("name_mid_zip_edit")}));

    // Places the login view over the main window's content: 15 + 990 + 15 = 1020 across and 15 +
    // 630 + 15 = 660 down.
    login->move(15, 15);
    login->ShowWindow();
    auto* password = login->FindChildByName2<CEdit>(QStringLiteral("name_login_password"));
    ClickControl(password->LineEdit());
    EXPECT_EQ(loginHits, QStringList{QStringLiteral("name_login_password")});
    // The count is still 3 after the click in the login view, so a press in an owned window is not
    // reported to its owner as well.
    EXPECT_EQ(mainHits.size(), 3);
    // Lookups in the main window do not reach into its owned windows.
    EXPECT_EQ(main.FindChildByName(QStringLiteral("name_login_password")), nullptr);
}

// Two message numbers from the user range, as the views use them.
constexpr unsigned kMessageA = 13369, kMessageB = 13370;

TEST(Layout, PostedAndSentMessagesRunOnTheWindowThread) {
    CHostWnd login(QStringLiteral("LAYOUT:dlg_login"));
    ASSERT_TRUE(login.Create());
    std::vector<std::pair<qintptr, qintptr>> got;
    std::vector<bool> onUiThread;
    // The handler fills plain vectors without a lock. That works because it runs on the window's
    // thread, the same thread that reads them below; the second vector records exactly this.
    login.OnMessage(kMessageA, [&](qintptr w, qintptr l) {
        got.emplace_back(w, l);
        onUiThread.push_back(QThread::currentThread() == login.thread());
    });
    std::thread worker([&] { login.PostMessage(kMessageA, 1, 7); });
    // Joining first proves that the worker has finished posting, so an empty list afterwards means
    // the message is waiting, not that it was never sent.
    worker.join();
    EXPECT_TRUE(got.empty());  // posted: handled later by the event loop
    QTRY_COMPARE(got.size(), size_t(1));
    EXPECT_EQ(got[0], (std::pair<qintptr, qintptr>(1, 7)));

    // Atomic because the sender thread writes it while this thread reads it.
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        login.SendMessage(kMessageA, 0, 2);
        returned = true;
    });
    // Waiting this way keeps the event loop running, which the sender depends on: SendMessage does
    // not return before the window's thread has handled the message. Joining first would block
    // both threads for good, so the join has to come after.
    QTRY_VERIFY(returned.load());  // the sender waited until the window thread handled it
    sender.join();
    ASSERT_EQ(got.size(), size_t(2));
    EXPECT_EQ(got[1].second, 2);
    EXPECT_EQ(onUiThread, (std::vector<bool>{true, true}));
    login.OnMessage(kMessageB, [&](qintptr, qintptr) { ADD_FAILURE() << "handled by the wrong window"; });
    // Uses a number without a handler, so the handler for kMessageB must not run either; the short
    // wait that follows gives the message time to arrive.
    login.PostMessage(kMessageB + 1000, 0, 0);  // nobody listens: ignored
    QTest::qWait(5);
}

TEST(Layout, MessagePostedToAWindowDestroyedBeforeDeliveryIsLost) {
    int handled = 0;
    auto* window = new CHostWnd(QStringLiteral("LAYOUT:dlg_tip"));
    ASSERT_TRUE(window->Create());
    window->OnMessage(kMessageB, [&](qintptr, qintptr) { ++handled; });
    window->PostMessage(kMessageB, 23, 0);
    // The window goes while its message is still queued, as no event loop has run since the post.
    // The wait afterwards gives a wrong delivery the chance to show.
    delete window;
    QTest::qWait(10);
    EXPECT_EQ(handled, 0);
}

TEST(Layout, WindowTimersRepeatUntilKilled) {
    CHostWnd window(QStringLiteral("LAYOUT:dlg_tip"));
    ASSERT_TRUE(window.Create());
    std::vector<int> fired;
    // The timer is killed from inside its own handler on the second firing, so a handler may stop
    // the timer that called it.
    window.OnTimer([&](int id) {
        fired.push_back(id);
        if (fired.size() == 2) window.KillTimer(id);
    });
    window.SetTimer(1200, 5);
    EXPECT_TRUE(window.HasTimer(1200));
    QTRY_COMPARE(fired.size(), size_t(2));
    EXPECT_FALSE(window.HasTimer(1200));
    // At an interval of 5 ms, 30 ms would bring about six more firings if the timer were still
    // alive.
    QTest::qWait(30);
    EXPECT_EQ(fired, (std::vector<int>{1200, 1200}));
}

TEST(Layout, ModalDialogRunsUntilEnded) {
    CHostWnd main(QStringLiteral("LAYOUT:XML_MAINWND"));
    ASSERT_TRUE(main.Create());
    main.show();
    CDialog tip(QStringLiteral("LAYOUT:dlg_tip"));
    // Create is not called before DoModal here, so the tab is looked up when the handler runs and
    // not when it is registered.
    tip.OnInitHandler([&] {
        tip.FindChildByName2<CTabCtrl>(QStringLiteral("name_tip_tab"))->SetCurSel(1);
    });
    tip.OnCommand(QStringLiteral("name_tip_btn"), [&] { tip.EndDialog(kIdOk); });
    bool sawModal = false;
    // DoModal does not return until the dialog ends, so whatever acts on the dialog has to be
    // queued beforehand. A timer of 0 ms fires as soon as the dialog's own event loop runs.
    QTimer::singleShot(0, [&] {
        // Unlike the owned views, which are child widgets of their owner, a modal dialog is a
        // window of its own that merely has the main window as parent.
        sawModal = tip.isVisible() && tip.IsRunning() && tip.isWindow() && tip.parentWidget() == &main;
        ClickControl(tip.FindChildByName(QStringLiteral("name_tip_btn")));
    });
    EXPECT_EQ(tip.DoModal(&main), kIdOk);
    EXPECT_TRUE(sawModal);
    EXPECT_FALSE(tip.isVisible());
    // The controls and their state outlive the run, so the page chosen in the init handler can
    // still be read after DoModal has returned.
    EXPECT_EQ(tip.FindChildByName2<CTabCtrl>(QStringLiteral("name_tip_tab"))->GetCurSel(), 1);

    // Escape ends it with the cancel value, Enter with OK; it can run again.
    QTimer::singleShot(0, [&] { QTest::keyClick(&tip, Qt::Key_Escape); });
    EXPECT_EQ(tip.DoModal(&main), kIdCancel);
    QTimer::singleShot(0, [&] { QTest::keyClick(&tip, Qt::Key_Enter); });
    EXPECT_EQ(tip.DoModal(&main), kIdOk);
}

TEST(Layout, MessageBoxReturnsThePressedButton) {
    QTimer::singleShot(0, [] {
        // The box is created inside the call, so the test has no pointer to it and finds it as the
        // active modal widget.
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        QTest::keyClick(box, Qt::Key_Return);
    });
    EXPECT_EQ(MessageBox(nullptr, QStringLiteral("程序已经运行!"), QStringLiteral("提示")), kIdOk);
}

TEST(Layout, OwnedWindowMovesInScreenCoordinatesAndIsDestroyedLater) {
    CHostWnd main(QStringLiteral("LAYOUT:XML_MAINWND"));
    ASSERT_TRUE(main.Create());
    // Moves the window away from the screen's corner, so that screen coordinates and the window's
    // own differ and a mix-up of the two would be noticed.
    main.move(40, 30);
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    // The guarded pointer turns null when the window is destroyed, which lets the test watch for
    // that without touching a deleted object.
    QPointer<CHostWnd> page = new CHostWnd(QStringLiteral("LAYOUT:page_port_forward_list"));
    ASSERT_TRUE(page->Create(&main));
    EXPECT_FALSE(page->isVisible());
    // Centred over the main window as a pop-up page is.
    const QRect m = main.ScreenRect();
    // With a main window of 1020 x 660 the page starts (1020 - 881) / 2 = 69 pixels right of its
    // left edge, rounded down, and (660 - 430) / 2 = 115 below its top.
    const QPoint target(m.left() + (m.width() - page->width()) / 2, m.top() + (m.height() - page->height()) / 2);
    page->MoveToScreen(target);
    page->ShowWindow();
    EXPECT_EQ(page->ScreenRect(), QRect(target, QSize(881, 430)));
    // pos() of an owned window counts from its owner, so the screen target has to be mapped back
    // before the two can be compared.
    EXPECT_EQ(page->pos(), main.mapFromGlobal(target));
    page->HideWindow();
    EXPECT_FALSE(page->isVisible());
    page->DestroyWindow();
    EXPECT_FALSE(page.isNull());  // later, from the event loop
    QTRY_VERIFY(page.isNull());
}

TEST(Layout, CaptionDragMovesAnOwnedWindowInsideItsOwner) {
    CHostWnd main(QStringLiteral("LAYOUT:XML_MAINWND"));
    ASSERT_TRUE(main.Create());
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    auto* page = new CHostWnd(QStringLiteral("LAYOUT:page_setting"));
    ASSERT_TRUE(page->Create(&main));
    page->move(100, 100);
    page->ShowWindow();
    CControl* title = page->FindChildByName(QStringLiteral("name_setting_close"));
    // The close button's parent is the caption bar. The drag starts on the bar, since a press on
    // the button would be the start of a click.
    auto* caption = static_cast<QWidget*>(title->parent());
    const QPoint start(60, 20);
    QTest::mousePress(caption, Qt::LeftButton, {}, start);
    QTest::mouseMove(caption, start + QPoint(40, 25));
    QTest::mouseRelease(caption, Qt::LeftButton, {}, start + QPoint(40, 25));
    // The pointer moves by 40,25, so the page goes from 100,100 to 140,125 in its owner's
    // coordinates. The release is sent with the same offset and must not shift the page a second
    // time.
    EXPECT_EQ(page->pos(), QPoint(140, 125));
}

}  // namespace
}  // namespace tarvel::toolkit
