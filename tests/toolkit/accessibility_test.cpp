// What assistive technologies learn from every control of every layout and menu, in both
// languages (Qt's accessibility interfaces, asked directly here; the test under Xvfb reads them
// over the desktop's bus), and the keyboard's one mechanism: Tab kept inside a page, the keys of
// lists and menus.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QClipboard>
#include <QDir>
#include <QLineEdit>
#include <QListView>
#include <set>

#include "toolkit/accessible.h"
#include "toolkit/host_window.h"
#include "toolkit/list_view.h"
#include "toolkit/menu.h"
#include "toolkit/widgets.h"
#include "toolkit_test_util.h"

namespace tarvel::toolkit {
namespace {

using testing::CLanguageScope;

bool Actionable(QAccessible::Role role) {
    switch (role) {
        case QAccessible::Button:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::Link:
        case QAccessible::MenuItem:
        case QAccessible::EditableText:
        case QAccessible::List:
            return true;
        default:
            return false;
    }
}

// The accessible objects below a widget that a user can act on and that have no name.
QStringList Unnamed(QWidget* root) {
    QStringList unnamed;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* widget : widgets) {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
        if (!iface || !Actionable(iface->role())) continue;
        if (iface->text(QAccessible::Name).trimmed().isEmpty()) {
            QWidget* named = widget;
            while (named && named->objectName().isEmpty()) named = named->parentWidget();
            unnamed << (named ? named->objectName() : QString()) + QStringLiteral("/") +
                           QString::fromLatin1(widget->metaObject()->className()) + QStringLiteral(" role ") +
                           QString::number(iface->role());
        }
    }
    return unnamed;
}

TEST(Accessibility, EveryActionableControlOfEveryLayoutAndMenuHasANameInBothLanguages) {
    for (ELanguage language : {ELanguage::English, ELanguage::Chinese}) {
        CLanguageScope scope(language);
        for (const QString& file : QDir(QStringLiteral(":/tarvel/layout")).entryList(QDir::Files)) {
            SCOPED_TRACE(file.toStdString());
            CHostWnd window(QStringLiteral("layout:") + file.section(QLatin1Char('.'), 0, 0));
            ASSERT_TRUE(window.Create());
            // Edits learn their labels when shown.
            for (CEdit* edit : ChildrenOfType<CEdit>(&window)) edit->ReapplyTexts();
            EXPECT_EQ(Unnamed(&window).join(QStringLiteral(", ")).toStdString(), "");
        }
        for (const QString& file : QDir(QStringLiteral(":/tarvel/smenu")).entryList(QDir::Files)) {
            SCOPED_TRACE(file.toStdString());
            CMenu menu;
            ASSERT_TRUE(menu.LoadMenu(QStringLiteral("smenu:") + file.section(QLatin1Char('.'), 0, 0)));
            for (int level = 0; menu.LevelWidget(level); ++level) {
                EXPECT_EQ(Unnamed(menu.LevelWidget(level)).join(QStringLiteral(", ")).toStdString(), "");
            }
        }
    }
}

TEST(Accessibility, RolesNamesStatesAndActionsFollowTheControls) {
    CLanguageScope chinese(ELanguage::Chinese);
    CHostWnd owner(QStringLiteral("LAYOUT:XML_MAINWND"));
    ASSERT_TRUE(owner.Create());
    CHostWnd login(QStringLiteral("LAYOUT:dlg_login"));
    ASSERT_TRUE(login.Create(&owner));  // shown inside the main window
    auto iface = [](QWidget* w) { return QAccessible::queryAccessibleInterface(w); };

    // The card is a dialog named by its caption.
    EXPECT_EQ(iface(&login)->role(), QAccessible::Dialog);
    EXPECT_EQ(iface(&login)->text(QAccessible::Name), QStringLiteral("登录"));
    // An edit: its label as name, its placeholder as description; the password edit says so.
    auto* user = login.FindChildByName2<CEdit>(QStringLiteral("name_login_username"));
    auto* password = login.FindChildByName2<CEdit>(QStringLiteral("name_login_password"));
    user->ReapplyTexts();
    password->ReapplyTexts();
    EXPECT_EQ(iface(user->LineEdit())->text(QAccessible::Name), QStringLiteral("邮箱地址"));
    EXPECT_EQ(iface(user->LineEdit())->text(QAccessible::Description), QStringLiteral("用户名"));
    EXPECT_TRUE(iface(password->LineEdit())->state().passwordEdit);
    EXPECT_EQ(iface(password->LineEdit())->text(QAccessible::Name), QStringLiteral("密码"));
    // A check box: its label, its state, and pressing it through its action ticks it.
    CControl* remember = login.FindChildByName(QStringLiteral("name_login_remember_password"));
    QAccessibleInterface* box = iface(remember);
    EXPECT_EQ(box->role(), QAccessible::CheckBox);
    EXPECT_EQ(box->text(QAccessible::Name), QStringLiteral("记住密码"));
    EXPECT_FALSE(box->state().checked);
    ASSERT_NE(box->actionInterface(), nullptr);
    box->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(remember->IsChecked());
    EXPECT_TRUE(box->state().checked);
    // An icon-only button is named by its label; a button with text by its text; both press.
    int closes = 0;
    login.OnCommand(QStringLiteral("name_login_close"), [&] { ++closes; });
    QAccessibleInterface* close = iface(login.FindChildByName(QStringLiteral("name_login_close")));
    EXPECT_EQ(close->role(), QAccessible::Button);
    EXPECT_EQ(close->text(QAccessible::Name), QStringLiteral("关闭"));
    close->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(iface(login.FindChildByName(QStringLiteral("name_login_btn")))->text(QAccessible::Name), QStringLiteral("登录"));
    EXPECT_EQ(iface(login.FindChildByName(QStringLiteral("name_link_sign_up")))->role(), QAccessible::Link);
    // A text cut short shows (and is read) whole.
    CControl* error = login.FindChildByName(QStringLiteral("name_error_info"));
    const QString longText = QStringLiteral("The service cannot be reached. Check the network and try again (no route to host)");
    error->SetText(longText);
    EXPECT_EQ(error->toolTip(), longText);
    EXPECT_EQ(iface(error)->text(QAccessible::Name), longText);
    error->SetText(QStringLiteral("short"));
    EXPECT_EQ(error->toolTip(), QString());

    // The main window: a window; the sidebar's radios; the account area as a button.
    CHostWnd main(QStringLiteral("LAYOUT:XML_MAINWND"));
    ASSERT_TRUE(main.Create());
    EXPECT_EQ(iface(&main)->role(), QAccessible::Window);
    EXPECT_EQ(iface(&main)->text(QAccessible::Name), QStringLiteral("Tarvel"));
    QAccessibleInterface* nav = iface(main.FindChildByName(QStringLiteral("name_proxy_list_btn")));
    EXPECT_EQ(nav->role(), QAccessible::RadioButton);
    EXPECT_TRUE(nav->state().checked);
    EXPECT_EQ(iface(main.FindChildByName(QStringLiteral("name_caption_account_btn")))->text(QAccessible::Name),
              QStringLiteral("账户"));
}

class CRows : public CListAdapterBase {
public:
    int GetCount() override { return 40; }
    void GetView(int position, CControl* item) override {
        auto set = [item](const char* name, const QString& text) {
            if (CControl* cell = item->FindChildByName(QLatin1String(name))) cell->SetText(text);
        };
        set("name_proxy_ip", QStringLiteral("10.0.0.%1").arg(position));
        set("name_menu_port", QStringLiteral("%1").arg(30000 + position));
        set("name_country", QStringLiteral("Utopia"));
        for (const char* cell : {"name_state", "name_city", "name_zip"}) set(cell, {});
    }
    void OnItemClick(int position) override { clicked.push_back(position); }
    QString CopyText(int position) override { return QStringLiteral("10.0.0.%1").arg(position); }
    QString RowTip(int position) override { return position == 3 ? QStringLiteral("why row 3 failed") : QString(); }
    std::vector<int> clicked;
};

TEST(Accessibility, ListRowsCarryTheirTextsAndTheKeysWork) {
    CHostWnd main(QStringLiteral("LAYOUT:XML_MAINWND"));
    ASSERT_TRUE(main.Create());
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
    auto* list = main.FindChildByName2<CListView>(QStringLiteral("name_proxy_list"));
    auto rows = std::make_shared<CRows>();
    list->SetAdapter(rows);
    QListView* view = list->View();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(view)->text(QAccessible::Name), QStringLiteral("StaticIpList"));
    EXPECT_EQ(view->model()->index(2, 0).data(Qt::AccessibleTextRole).toString(), QStringLiteral("10.0.0.2, Utopia"));
    EXPECT_EQ(view->model()->index(3, 0).data(Qt::ToolTipRole).toString(), QStringLiteral("why row 3 failed"));

    std::vector<std::pair<int, QPoint>> menus;
    list->SubscribeContextMenu([&](int row, const QPoint& at) { menus.emplace_back(row, at); });
    std::vector<int> deleted;
    list->SubscribeDelete([&](int row) { deleted.push_back(row); });
    view->setFocus(Qt::TabFocusReason);
    list->SetSel(0);
    QTest::keyClick(view, Qt::Key_Down);
    QTest::keyClick(view, Qt::Key_Down);
    EXPECT_EQ(list->GetSel(), 2);
    QTest::keyClick(view, Qt::Key_End);
    EXPECT_EQ(list->GetSel(), 39);
    QTest::keyClick(view, Qt::Key_Home);
    EXPECT_EQ(list->GetSel(), 0);
    QTest::keyClick(view, Qt::Key_PageDown);
    EXPECT_GT(list->GetSel(), 1);
    QTest::keyClick(view, Qt::Key_Home);
    QTest::keyClick(view, Qt::Key_Down);
    // The Menu key and Shift+F10 open the current row's menu, below the row.
    QTest::keyClick(view, Qt::Key_Menu);
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0].first, 1);
    QTest::qWait(350);
    QTest::keyClick(view, Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_EQ(menus.size(), 2u);
    EXPECT_EQ(menus[1].first, 1);
    const QRect rowRect(view->viewport()->mapToGlobal(view->visualRect(view->model()->index(1, 0)).topLeft()),
                        view->visualRect(view->model()->index(1, 0)).size());
    EXPECT_TRUE(rowRect.contains(menus[1].second)) << menus[1].second.x() << "," << menus[1].second.y();
    // Enter acts as a click, Ctrl+C copies the row's text for copying, Delete goes to its handler.
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_EQ(rows->clicked, std::vector<int>{1});
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("10.0.0.1"));
    QTest::keyClick(view, Qt::Key_Delete);
    EXPECT_EQ(deleted, std::vector<int>{1});
    // A reload keeps the keyboard's row.
    rows->NotifyDataSetChanged();
    EXPECT_EQ(view->currentIndex().row(), 1);
}

TEST(Accessibility, TabStaysInsideAPageAndComesBackWhenItCloses) {
    CHostWnd main(QStringLiteral("LAYOUT:XML_MAINWND"));
    ASSERT_TRUE(main.Create());
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
    CControl* getList = main.FindChildByName(QStringLiteral("name_start_proxy_btn"));
    getList->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(getList->hasFocus());

    auto* page = new CHostWnd(QStringLiteral("LAYOUT:page_setting"));
    ASSERT_TRUE(page->Create(&main));
    page->SetEscapeCommand(QStringLiteral("name_setting_close"));
    page->OnCommand(QStringLiteral("name_setting_close"), [page] { page->HideWindow(); });
    int applied = 0;
    page->SetEnterCommand(QStringLiteral("name_setting_used_btn"));
    page->OnCommand(QStringLiteral("name_setting_used_btn"), [&] { ++applied; });
    page->ShowWindow();
    // The page takes the keyboard, and Tab goes round its own controls only.
    ASSERT_TRUE(page->isAncestorOf(QApplication::focusWidget()));
    std::set<QWidget*> seen;
    for (int i = 0; i < 20; ++i) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_TRUE(page->isAncestorOf(focused)) << "Tab left the page at step " << i;
        seen.insert(focused);
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    EXPECT_GE(seen.size(), 4u);  // close, count edit, apply, list, check box
    for (int i = 0; i < 5; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        ASSERT_TRUE(page->isAncestorOf(QApplication::focusWidget()));
    }
    // Enter in the count edit applies; Escape closes and gives the keyboard back.
    page->FindChildByName2<CEdit>(QStringLiteral("name_port_number_port_edit"))->LineEdit()->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(applied, 1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(page->isVisible());
    EXPECT_TRUE(getList->hasFocus());
}

TEST(Accessibility, MenusAnswerArrowsEnterEscapeAndFirstLetters) {
    CHostWnd main(QStringLiteral("LAYOUT:XML_MAINWND"));
    ASSERT_TRUE(main.Create());
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
    std::vector<int> commands;
    main.OnMenuCommand([&](int id) { commands.push_back(id); });
    CMenu menu;
    ASSERT_TRUE(menu.LoadMenu(QStringLiteral("smenu:menu_port_row")));
    menu.TrackPopup(main.mapToGlobal(QPoint(200, 200)), &main);
    QWidget* level = menu.LevelWidget(0);
    ASSERT_TRUE(menu.IsOpen());
    // Keys go where the application sends them while a menu is open: to the open level's current
    // item, else to the level.
    auto target = [&]() -> QWidget* {
        QWidget* popup = QApplication::activePopupWidget() ? QApplication::activePopupWidget() : level;
        return popup->focusWidget() ? popup->focusWidget() : popup;
    };
    auto key = [&](int k) { QTest::keyClick(target(), Qt::Key(k)); };
    // No item is current at first; Down takes the first, Up from there wraps to the last.
    key(Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), menu.ItemById(1));
    key(Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget(), menu.ItemById(3));
    // "t" goes to "Test latency"; Enter chooses it and closes the menu.
    QTest::keyClicks(target(), QStringLiteral("t"));
    EXPECT_EQ(QApplication::focusWidget(), menu.ItemById(2));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(menu.ItemById(2))->role(), QAccessible::MenuItem);
    key(Qt::Key_Return);
    EXPECT_FALSE(menu.IsOpen());
    EXPECT_EQ(commands, std::vector<int>{2});
    // Escape closes without a command.
    menu.TrackPopup(main.mapToGlobal(QPoint(200, 200)), &main);
    key(Qt::Key_Down);
    key(Qt::Key_Escape);
    EXPECT_FALSE(menu.IsOpen());
    EXPECT_EQ(commands, std::vector<int>{2});

    // A sub-menu holding a list: Right opens it with the keyboard on the list, Left closes it.
    CMenu bind;
    ASSERT_TRUE(bind.LoadMenu(QStringLiteral("smenu:menu_bind_port")));
    auto* ports = bind.FindChildByName2<CListView>(QStringLiteral("name_menu_port_list"));
    auto rows = std::make_shared<CRows>();
    ports->SetAdapter(rows);
    bind.TrackPopup(main.mapToGlobal(QPoint(200, 200)), &main);
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), bind.ItemById(2));
    key(Qt::Key_Right);
    ASSERT_TRUE(bind.LevelWidget(1)->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), ports->View());
    key(Qt::Key_Down);
    key(Qt::Key_Return);
    EXPECT_EQ(rows->clicked, std::vector<int>{1});
    bind.Close();
}

}  // namespace
}  // namespace tarvel::toolkit
