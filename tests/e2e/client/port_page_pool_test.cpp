// Pool ports in the window under Xvfb with real input: bound rows selected with the keyboard and
// Ctrl+click, the row menu's "Make a pool…" with its strategy, the pool's rows with its members'
// live columns, and a download through the pool's port.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "e2e/client/port_page_fixture.h"
#include "relay_fixture.h"
#include "toolkit/translator.h"

namespace {

using namespace tarvel;
using namespace tarvel::testing;

constexpr int kMakePoolItem = 6;        // menu_port_row
constexpr int kRoundRobinItem = 11;     // menu_pool_strategy
constexpr int kDeletePoolItem = 22;     // menu_pool_row
constexpr int kRowHeight = 36;

class PortPagePool : public CPortPageTest {
protected:
    void TearDown() override {
        if (model_) {
            for (const auto& p : model_->Pools().Live()) (void)model_->Pools().Delete(p.pool.listenPort);
        }
        CPortPageTest::TearDown();
    }
    static QPoint RowPoint(int row) { return QPoint(60, row * kRowHeight + kRowHeight / 2); }
    // Bytes curl fetched from the origin through a local proxy address ("" when it failed).
    static std::string Fetch(const std::string& listen, int originPort, int bytes) {
        std::string out;
        FILE* pipe = ::popen(("curl -s -o /dev/null -w '%{size_download}' --max-time 20 -x socks5h://" + listen +
                              " 'http://127.0.0.1:" + std::to_string(originPort) + "/bytes?n=" + std::to_string(bytes) + "'")
                                 .c_str(),
                             "r");
        if (!pipe) return out;
        char buf[64];
        for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
        ::pclose(pipe);
        return out;
    }
};

TEST_F(PortPagePool, SelectedRowsBecomeAPoolWhoseRowsShowItsMembersAndWhichCarriesTraffic) {
    enginetest::COrigin origin("pool-origin");
    enginetest::CMicrosocks first("alice", "pw"), second("alice", "pw");
    const std::string a = std::to_string(first_ + 1), b = std::to_string(first_ + 2);
    Bind(a, first.port);
    Bind(b, second.port);
    ui::CPortForwardList* page = nullptr;
    toolkit::CListView* list = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenPage(page, list));
    ASSERT_EQ(list->GetCount(), 2);

    // Keyboard: the first row, then Shift+Down takes the second as well.
    page->raise();
    ASSERT_TRUE(ClickAt(list->View()->viewport(), RowPoint(0), 1));
    ASSERT_TRUE(CXdotool::Run({"key", "shift+Down"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->GetSelRows() == std::vector<int>{0, 1}; }, 5000));
    // Ctrl+click takes a row out of the selection; Ctrl+Space puts the current row back.
    const QPoint secondRow = list->View()->viewport()->mapToGlobal(RowPoint(1));
    const std::vector<std::string> ctrlClick = {"mousemove", std::to_string(secondRow.x()), std::to_string(secondRow.y()),
                                                "keydown", "ctrl", "click", "1", "keyup", "ctrl"};
    ASSERT_TRUE(CXdotool::Run(ctrlClick));
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->GetSelRows() == std::vector<int>{0}; }, 5000));
    ASSERT_TRUE(CXdotool::Run({"key", "ctrl+space"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->GetSelRows() == std::vector<int>{0, 1}; }, 5000));
    // A reload of the rows (as the live columns' refresh does) keeps the selection.
    page->Refresh();
    EXPECT_EQ(list->GetSelRows(), (std::vector<int>{0, 1}));

    // The row menu of a selected row: "Make a pool…", then the strategy.
    ASSERT_TRUE(ClickAt(list->View()->viewport(), RowPoint(1), 3));
    QPointer<toolkit::CControl> menu;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (menu = OpenMenu(page)) != nullptr; }, 5000)) << "no row menu";
    EXPECT_EQ(list->GetSelRows(), (std::vector<int>{0, 1})) << "the right click dropped the selection";
    toolkit::CControl* make = MenuItem(menu, kMakePoolItem);
    ASSERT_NE(make, nullptr);
    ASSERT_TRUE(ClickCentre(make));
    QPointer<toolkit::CControl> strategies;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        strategies = OpenMenu(page);
        return strategies && MenuItem(strategies, kRoundRobinItem) != nullptr;
    }, 5000)) << "no strategy menu";
    Shot(strategies->window(), "pool_strategy_menu_en");
    ASSERT_TRUE(ClickCentre(MenuItem(strategies, kRoundRobinItem)));

    // The pool's row and one row per member follow the bound rows.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->GetCount() == 5; }, 10000)) << list->GetCount();
    const auto pools = model_->Pools().Live();
    ASSERT_EQ(pools.size(), 1u);
    const std::string poolPort = pools[0].pool.listenPort;
    EXPECT_EQ(poolPort, std::to_string(first_));  // the range's first free port
    EXPECT_EQ(Cell(list, 2, "name_ProtForwardList_port"), poolPort);
    EXPECT_EQ(Cell(list, 2, "name_ProtForwardList_state"), "Pool rr");
    EXPECT_EQ(Cell(list, 2, "name_ProtForwardList_bind_ip"), "2 members");
    EXPECT_NE(Cell(list, 3, "name_ProtForwardList_port").find(a), std::string::npos);
    EXPECT_NE(Cell(list, 4, "name_ProtForwardList_port").find(b), std::string::npos);
    EXPECT_EQ(Cell(list, 3, "name_ProtForwardList_state"), "up");
    // The bound rows show their proxies' health dots; the pool's rows (no proxy of their own) none.
    EXPECT_FALSE(Cell(list, 0, "name_ProtForwardList_health").empty());
    for (int row : {2, 3, 4}) EXPECT_EQ(Cell(list, row, "name_ProtForwardList_health"), "") << row;

    // Two downloads through the pool: round robin sends one through each member, and each
    // member's row shows its share.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Fetch("127.0.0.1:" + poolPort, origin.Port(), 65536), "65536");
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return Cell(list, 3, "name_ProtForwardList_traffic").find("64.0 KiB /") == 0 &&
               Cell(list, 4, "name_ProtForwardList_traffic").find("64.0 KiB /") == 0;
    }, 10000)) << Cell(list, 3, "name_ProtForwardList_traffic") << " | " << Cell(list, 4, "name_ProtForwardList_traffic");
    Shot(page, "port_page_pool_en");

    // In Chinese the pool's rows speak Chinese too.
    ASSERT_TRUE(toolkit::ApplyLanguage(toolkit::ELanguage::Chinese, main_));
    page->ReapplyAllTexts();  // as the main window's language switch does for its pages
    page->Refresh();
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return Cell(list, 2, "name_ProtForwardList_state") == "代理池 rr" &&
               Cell(list, 2, "name_ProtForwardList_bind_ip") == "2 个成员" &&
               Cell(list, 3, "name_ProtForwardList_state") == "正常";
    }, 5000)) << Cell(list, 2, "name_ProtForwardList_state");
    Shot(page, "port_page_pool_cn");
    ASSERT_TRUE(toolkit::ApplyLanguage(toolkit::ELanguage::English, main_));
    page->ReapplyAllTexts();  // as the main window's language switch does for its pages
    page->Refresh();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell(list, 2, "name_ProtForwardList_state") == "Pool rr"; }, 5000));

    // The pool row's menu deletes it; the members stay bound.
    page->raise();
    ASSERT_TRUE(ClickAt(list->View()->viewport(), RowPoint(2), 3));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (menu = OpenMenu(page)) != nullptr && MenuItem(menu, kDeletePoolItem); }, 5000));
    ASSERT_TRUE(ClickCentre(MenuItem(menu, kDeletePoolItem)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->GetCount() == 2; }, 10000)) << list->GetCount();
    EXPECT_TRUE(model_->Pools().Live().empty());
    EXPECT_EQ(Fetch("127.0.0.1:" + poolPort, origin.Port(), 1024), "0");
    EXPECT_EQ(Fetch("127.0.0.1:" + a, origin.Port(), 1024), "1024");
}

TEST_F(PortPagePool, OneRowAloneMakesNoPoolAndSaysSo) {
    enginetest::CMicrosocks socks("alice", "pw");
    Bind(std::to_string(first_ + 1), socks.port);
    ui::CPortForwardList* page = nullptr;
    toolkit::CListView* list = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenPage(page, list));
    RowMenuCommand(page, list, kMakePoolItem);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (toolkit::CHostWnd* toast : main_->findChildren<toolkit::CHostWnd*>()) {
            toolkit::CControl* tip = toast->FindChildByName(QStringLiteral("txt_tip"));
            if (toast->isVisible() && tip && tip->GetText().contains(QStringLiteral("two or more"))) return true;
        }
        return false;
    }, 5000));
    EXPECT_TRUE(model_->Pools().Live().empty());
    EXPECT_EQ(OpenMenu(page), nullptr) << "a strategy menu opened for one row";
}

}  // namespace
