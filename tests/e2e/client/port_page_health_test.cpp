// A bound port's health on the port forward page under Xvfb with real input: the dot turns from
// green to red when its upstream (microsocks) dies, hovering the row shows why, the row menu's
// "Replace when dead" ticks on and off, and with it on the port moves to a free proxy of its
// country when its own dies.
#include <gtest/gtest.h>
#include <json/json.h>

#include <QApplication>
#include <QTest>
#include <QToolTip>
#include <optional>
#include <sstream>

#include "e2e/client/port_page_fixture.h"
#include "integration/forwarding/session_driver.h"
#include "relay_fixture.h"
#include "toolkit/translator.h"

namespace {

using namespace tarvel;
using namespace tarvel::testing;

constexpr int kFailoverItem = 5;  // menu_port_row

class PortPageHealth : public CPortPageTest {
protected:
    QColor DotColour(toolkit::CListView* list, int row) {
        toolkit::CControl* item = list->ItemTemplate();
        list->Adapter()->GetView(row, item);
        auto* dot = item->FindChildByName(QStringLiteral("name_ProtForwardList_health"));
        return dot ? dot->NormalTextColor() : QColor();
    }
    // One check of the ports' proxy now, through the model's checker.
    void Check(const std::vector<std::string>& ports, int upstream) {
        forwarding::HealthTarget target{{"127.0.0.1", std::to_string(upstream), "alice"}, "pw", "Testland", ports};
        model_->Health()->CheckNow(target);
    }
    std::optional<forwarding::ForwardRecord> SavedOn(const std::string& port) {
        const std::string path = platform::ProgramFolder() + forwarding::ForwardsFileName(model_->UserId());
        for (auto& r : forwarding::ParseForwardRecords(forwarding::ReadForwardsFile(path)))
            if (r.at("listenPort") == port) return r;
        return std::nullopt;
    }
    bool ToastSays(const std::string& words) {
        for (toolkit::CHostWnd* toast : main_->findChildren<toolkit::CHostWnd*>()) {
            toolkit::CControl* tip = toast->FindChildByName(QStringLiteral("txt_tip"));
            if (toast->isVisible() && tip && tip->GetText().contains(QString::fromStdString(words))) return true;
        }
        return false;
    }
    // The account's static list as the service's answer holds it: the proxies given, in Testland.
    void StoreList(const std::vector<int>& upstreams) {
        std::vector<forwarding::ForwardRecord> records;
        for (int p : upstreams)
            records.push_back({{"ip", "127.0.0.1"}, {"port", std::to_string(p)}, {"country_name_en", "Testland"},
                               {"country_code", "TL"}});
        Json::Value data;
        std::istringstream(forwarding::WriteForwardRecords(records)) >> data;
        Json::Value root;
        root["code"] = 200;
        root["data"]["list"] = data["data"];
        model_->StoreResponse(vocabulary::RequestKind::kDatacenterList, Json::writeString(Json::StreamWriterBuilder(), root));
    }
    bool MenuTicked(ui::CPortForwardList* page, toolkit::CListView* list) {
        page->raise();
        if (!ClickAt(list->View()->viewport(), QPoint(60, 18), 3)) return false;
        QPointer<toolkit::CControl> menu;
        if (!QTest::qWaitFor([&] { return (menu = OpenMenu(page)) != nullptr; }, 5000)) return false;
        toolkit::CControl* item = MenuItem(menu, kFailoverItem);
        const bool ticked = item && item->IsChecked();
        CXdotool::Run({"key", "Escape"});
        QTest::qWaitFor([&] { return !menu || !menu->isVisible(); }, 5000);
        return ticked;
    }
};

TEST_F(PortPageHealth, TheDotFollowsTheProxyAndTheRowMenuReplacesItWhenDead) {
    enginetest::COrigin origin("A");
    std::optional<enginetest::CMicrosocks> first(std::in_place, "alice", "pw");
    enginetest::CMicrosocks second("alice", "pw");
    const int firstPort = first->port;
    // Two ports on one proxy: the first row's is replaced when dead, the second row's stays.
    const std::string moves = std::to_string(first_ + 1), stays = std::to_string(first_ + 2);
    Bind(moves, firstPort);
    Bind(stays, firstPort);
    const std::vector<std::string> both = {moves, stays};
    // The model asks for its targets every ten seconds; the test does not wait for it.
    model_->Health()->Refresh();
    ASSERT_TRUE(model_->Health()->ForPort(moves) && model_->Health()->ForPort(stays));

    ui::CPortForwardList* page = nullptr;
    toolkit::CListView* list = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenPage(page, list));
    ASSERT_EQ(list->GetCount(), 2);
    const QColor grey = DotColour(list, 1);
    Check(both, firstPort);
    // The page reads the live state again each second: the dot follows.
    ASSERT_TRUE(QTest::qWaitFor([&] { return DotColour(list, 1) != grey; }, 5000));
    const QColor green = DotColour(list, 1);
    EXPECT_GT(green.green(), green.red());
    EXPECT_NE(Cell(list, 1, "name_ProtForwardList_latency").find(" ms"), std::string::npos);

    // "Replace when dead" ticks on, off, and on again for the first row.
    EXPECT_FALSE(MenuTicked(page, list));
    RowMenuCommand(page, list, kFailoverItem);
    EXPECT_TRUE(model_->FailoverOn(moves));
    EXPECT_TRUE(MenuTicked(page, list));
    RowMenuCommand(page, list, kFailoverItem);
    EXPECT_FALSE(model_->FailoverOn(moves));
    RowMenuCommand(page, list, kFailoverItem);
    ASSERT_TRUE(model_->FailoverOn(moves));
    EXPECT_FALSE(model_->FailoverOn(stays));
    StoreList({firstPort, second.port});

    // The upstream dies: amber after one failed check, red after three; the tooltip says why.
    first.reset();
    Check(both, firstPort);
    ASSERT_TRUE(QTest::qWaitFor([&] { return DotColour(list, 1) != green; }, 5000));
    const QColor amber = DotColour(list, 1);
    EXPECT_EQ(Cell(list, 1, "name_ProtForwardList_latency"), "failed");
    Check(both, firstPort);
    Check(both, firstPort);
    ASSERT_TRUE(QTest::qWaitFor([&] { return DotColour(list, 1) != amber; }, 5000));
    const QColor red = DotColour(list, 1);
    EXPECT_GT(red.red(), red.green());
    EXPECT_GT(amber.red(), amber.blue());
    const bool wasChinese = toolkit::CTranslatorManager::Instance().Language() == QStringLiteral("简体中文");
    toolkit::ApplyLanguage(toolkit::ELanguage::Chinese, main_);
    page->ReapplyAllTexts();  // as the main window's language switch does for its pages
    const QPoint over = list->View()->viewport()->mapToGlobal(QPoint(200, 54));
    // Over the page (raised again each time: the login window may have come up over it meanwhile).
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
        page->raise();
        page->activateWindow();
        CXdotool::Run({"mousemove", std::to_string(over.x() + 40), std::to_string(over.y() - 30)});
        QTest::qWait(100);
        ASSERT_TRUE(CXdotool::Run({"mousemove", std::to_string(over.x()), std::to_string(over.y())}));
        shown = QTest::qWaitFor([] { return QToolTip::isVisible(); }, 4000);
    }
    ASSERT_TRUE(shown) << "no tooltip over the row";
    EXPECT_EQ(QToolTip::text(), QStringLiteral("代理失效：无法连接代理（连续 3 次检查失败）"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ToastSays("port " + stays + ": proxy 127.0.0.1:" + std::to_string(firstPort) +
                                                       " (Testland) dead after 3 failed checks (proxy unreachable)"); }, 5000));

    // The opted-in port relays through the other proxy of its country now, and its record says so.
    ASSERT_TRUE(QTest::qWaitFor([&] { return SavedOn(moves) && SavedOn(moves)->at("port") == std::to_string(second.port); }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ToastSays("port " + moves + ": proxy 127.0.0.1 (TL) dead after 3 checks; now 127.0.0.1 (TL)"); }, 5000));
    EXPECT_EQ(SavedOn(stays)->at("port"), std::to_string(firstPort));
    const std::string page1 = RunCommand("curl -s --max-time 20 -x socks5h://127.0.0.1:" + moves + " http://127.0.0.1:" +
                                         std::to_string(origin.Port()) + "/");
    EXPECT_EQ(page1, "origin A");
    Shot(page, "port_forward_health_cn");
    {
        toolkit::ApplyLanguage(toolkit::ELanguage::English, main_);
        page->ReapplyAllTexts();  // as the main window's language switch does for its pages
        CXdotool::Run({"mousemove", std::to_string(over.x() + 1), std::to_string(over.y())});
        ASSERT_TRUE(QTest::qWaitFor([] { return QToolTip::isVisible() && QToolTip::text().startsWith("Proxy dead"); }, 8000))
            << QToolTip::text().toStdString();
        EXPECT_EQ(list->Adapter()->RowTip(1), QStringLiteral("Proxy dead: proxy unreachable (3 failed checks)"));
        page->update();
        QTest::qWait(100);
        Shot(page, "port_forward_health_en");
    }
    toolkit::ApplyLanguage(wasChinese ? toolkit::ELanguage::Chinese : toolkit::ELanguage::English, main_);
}

}  // namespace
