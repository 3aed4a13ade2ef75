// The port forward page under Xvfb with real input (xdotool): a relay bound to a real SOCKS5
// upstream (microsocks) shows live traffic while curl downloads through it, and its row menu
// copies its address, tests its latency and unbinds it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QPointer>
#include <QTest>
#include <filesystem>
#include <set>

#include "core/model.h"
#include "e2e/client/child_window.h"
#include "e2e/client/xdotool.h"
#include "e2e/client/xvfb_client_main.h"
#include "e2e/client/xvfb_main_window.h"
#include "forwarding/engine_binding.h"
#include "forwarding/port_probe.h"
#include "forwarding/saved_forwards.h"
#include "platform/file_write.h"
#include "platform/paths.h"
#include "relay_fixture.h"
#include "toolkit/list_view.h"
#include "toolkit/menu.h"
#include "ui/main_dlg.h"
#include "ui/port_forward_list.h"

using namespace tarvel;
using tarvel::testing::ChildWindow;
using tarvel::testing::CXdotool;
namespace fs = std::filesystem;

namespace {

constexpr int kRange = 10;

// What row `row` of the list shows in cell `name`.
std::string Cell(toolkit::CListView* list, int row, const char* name) {
    toolkit::CControl* item = list->ItemTemplate();
    list->Adapter()->GetView(row, item);
    auto* control = item->FindChildByName(QString::fromLatin1(name));
    return control ? control->GetText().toStdString() : std::string();
}

// A click of `button` (1 left, 3 right) at a point of a widget, through the X server.
bool ClickAt(QWidget* widget, const QPoint& point, int button) {
    const QPoint global = widget->mapToGlobal(point);
    const bool ok = CXdotool::Run({"mousemove", std::to_string(global.x()), std::to_string(global.y()), "click",
                                   std::to_string(button)});
    QTest::qWait(150);
    return ok;
}
bool ClickCentre(QWidget* widget, int button = 1) { return ClickAt(widget, widget->rect().center(), button); }

void Shot(QWidget* window, const char* name) {
    const char* folder = std::getenv("TARVEL_SCREENSHOT_DIR");
    if (!folder || !*folder || !window) return;
    window->grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

class PortPage : public tarvel::testing::CMainWindowTest {
protected:
    void BeforeWindow() override {
        const fs::path lib = platform::ProgramFolder() + "libtarvelProxy.so";
        if (!fs::exists(lib)) fs::copy_file(fs::path(TARVEL_BIN_DIR) / "libtarvelProxy.so", lib);
        model_ = core::CController::Instance()->Model();
        first_ = tarvel::testing::FindFreeBlock(kRange);
        model_->SetPortRange(first_, kRange);
        model_->ClearForwards();
    }

    // Binds port to the upstream as a restored forward is bound: relay, saved record, table entry.
    void Bind(const std::string& port, int upstream) {
        const forwarding::ForwardRecord record = {
            {"ip", "127.0.0.1"},         {"port", std::to_string(upstream)}, {"listenAddr", "127.0.0.1"},
            {"listenPort", port},        {"username", "alice"},              {"password", "pw"},
            {"country_name_en", "Testland"}};
        ASSERT_EQ(forwarding::EngineFor(port)->StartRelay(record), 0);
        model_->SaveForward(forwarding::OneRecordJson(record), record);
        model_->ApplyPortEntry(forwarding::UsedPortEntry(port, "127.0.0.1", "127.0.0.1", "Testland"));
    }
    std::set<std::string> SavedPorts() {
        std::set<std::string> ports;
        const std::string path = platform::ProgramFolder() + forwarding::ForwardsFileName(model_->UserId());
        for (const auto& r : forwarding::ParseForwardRecords(forwarding::ReadForwardsFile(path))) ports.insert(r.at("listenPort"));
        return ports;
    }
    // Opens the port forward page from the today list and finds its list.
    void OpenPage(ui::CPortForwardList*& page, toolkit::CListView*& list) {
        main_->FindChildByName(QStringLiteral("name_TodayList_PortForwardList_btn"))->Click();
        page = ChildWindow<ui::CPortForwardList>(main_);
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->isVisible(); }, 5000));
        list = page->FindChildByName2<toolkit::CListView>(QStringLiteral("name_port_forward_list"));
        ASSERT_NE(list, nullptr);
    }
    // Opens the row menu of row 0 with a right click and clicks its item id.
    void RowMenuCommand(ui::CPortForwardList* page, toolkit::CListView* list, int id) {
        ASSERT_TRUE(ClickAt(list->View()->viewport(), QPoint(60, 18), 3));
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->RowMenu() && page->RowMenu()->IsOpen(); }, 5000)) << "no row menu";
        ASSERT_TRUE(ClickCentre(page->RowMenu()->ItemById(id)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !page->RowMenu()->IsOpen(); }, 5000));
    }

    std::shared_ptr<core::CModel> model_;
    uint16_t first_ = 0;
};

TEST_F(PortPage, LiveColumnsFollowADownloadAndTheRowMenuTestsAndUnbinds) {
    enginetest::COrigin origin("A");
    enginetest::CMicrosocks socks("alice", "pw");
    const std::string port = std::to_string(first_ + 3);
    Bind(port, socks.port);

    ui::CPortForwardList* page = nullptr;
    toolkit::CListView* list = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenPage(page, list));
    // A port is bound: the page opens on the bound ports alone; the switch shows the whole range.
    ASSERT_EQ(list->GetCount(), 1);
    EXPECT_EQ(Cell(list, 0, "name_ProtForwardList_port"), port);
    auto* boundOnly = page->FindChildByName(QStringLiteral("name_bound_only_btn"));
    ASSERT_TRUE(ClickCentre(boundOnly));
    EXPECT_EQ(list->GetCount(), kRange);
    ASSERT_TRUE(ClickCentre(boundOnly));
    ASSERT_EQ(list->GetCount(), 1);

    // A download held to 4 MiB/s (32 MiB: more than the loopback socket buffers take in at once):
    // the live columns change while it runs, without touching the page.
    std::string before = Cell(list, 0, "name_ProtForwardList_traffic");
    FILE* download = ::popen(("curl -s -o /dev/null --limit-rate 4M -x socks5h://127.0.0.1:" + port +
                              " 'http://127.0.0.1:" + std::to_string(origin.Port()) + "/bytes?n=33554432'")
                                 .c_str(),
                             "r");
    ASSERT_NE(download, nullptr);
    std::set<std::string> seen;
    bool sawOpen = false;
    for (int i = 0; i < 80 && (seen.size() < 3 || !sawOpen); ++i) {
        QTest::qWait(100);
        seen.insert(Cell(list, 0, "name_ProtForwardList_traffic"));
        sawOpen = sawOpen || Cell(list, 0, "name_ProtForwardList_open") == "1";
    }
    EXPECT_EQ(::pclose(download), 0);
    EXPECT_GE(seen.size(), 3u) << "the traffic column did not follow the download";
    EXPECT_TRUE(sawOpen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell(list, 0, "name_ProtForwardList_traffic").find("32.0 MiB /") == 0; }, 3000))
        << Cell(list, 0, "name_ProtForwardList_traffic");
    EXPECT_NE(Cell(list, 0, "name_ProtForwardList_traffic"), before);

    // Copy address, then Test latency: a number of milliseconds shows.
    RowMenuCommand(page, list, 1);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "127.0.0.1:" + port);
    RowMenuCommand(page, list, 2);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const std::string text = Cell(list, 0, "name_ProtForwardList_latency");
        return text.size() > 3 && text.compare(text.size() - 3, 3, " ms") == 0;
    }, 8000)) << Cell(list, 0, "name_ProtForwardList_latency");
    Shot(page, "port_forward_live_en");

    // Unbind: the port is free at once and forgotten.
    RowMenuCommand(page, list, 3);
    EXPECT_EQ(list->GetCount(), 0);
    EXPECT_EQ(SavedPorts().count(port), 0u);
    enginetest::CClient refused(std::stoi(port));
    EXPECT_FALSE(refused.Connected());
    bool free = false;
    for (const auto& e : model_->SnapshotPortTable()) free = free || (e.port == port && e.state == "Free");
    EXPECT_TRUE(free);
}

// Unbind when the saved forwards cannot be rewritten: the relay stops, a toast says the record
// stays (it comes back at the next sign-in), and the old file is left as it was.
TEST_F(PortPage, AnUnbindWhoseRecordCannotBeRemovedIsToldInAToast) {
    enginetest::CMicrosocks socks("alice", "pw");
    const std::string port = std::to_string(first_ + 2);
    Bind(port, socks.port);
    const std::string path = platform::ProgramFolder() + forwarding::ForwardsFileName(model_->UserId());
    const std::string before = forwarding::ReadForwardsFile(path);

    ui::CPortForwardList* page = nullptr;
    toolkit::CListView* list = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenPage(page, list));
    ASSERT_EQ(list->GetCount(), 1);
    {
        platform::CFailFileWriteAt failure(1, EACCES);
        RowMenuCommand(page, list, 3);
        EXPECT_TRUE(failure.Fired());
    }
    EXPECT_FALSE(enginetest::CClient(std::stoi(port)).Connected()) << "the relay still listens";
    EXPECT_EQ(forwarding::ReadForwardsFile(path), before);
    auto toastSays = [&](const char* words) {
        for (toolkit::CHostWnd* toast : main_->findChildren<toolkit::CHostWnd*>()) {
            toolkit::CControl* tip = toast->FindChildByName(QStringLiteral("txt_tip"));
            if (toast->isVisible() && tip && tip->GetText().contains(QString::fromUtf8(words))) return true;
        }
        return false;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return toastSays("could not be removed"); }, 5000)) << "no toast";
}

}  // namespace

int main(int argc, char** argv) { tarvel::testing::RunWindowTestsUnderXvfb(argc, argv, "tarvel-port-page"); }
