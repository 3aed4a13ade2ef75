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

#include "e2e/client/port_page_fixture.h"
#include "e2e/client/xvfb_client_main.h"
#include "platform/file_write.h"
#include "relay_fixture.h"

using namespace tarvel;

namespace {

using namespace tarvel::testing;

class PortPage : public CPortPageTest {};

bool ToastSays(QWidget* window, const char* words) {
    for (toolkit::CHostWnd* toast : window->findChildren<toolkit::CHostWnd*>()) {
        toolkit::CControl* tip = toast->FindChildByName(QStringLiteral("txt_tip"));
        if (toast->isVisible() && tip && tip->GetText().contains(QString::fromUtf8(words))) return true;
    }
    return false;
}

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
    EXPECT_TRUE(QTest::qWaitFor([&] { return ToastSays(main_, "could not be removed"); }, 5000)) << "no toast";
}

// A port rebound to another proxy (as the replace question's Yes does): its row starts from zero
// for the new proxy, and Copy all lists and counts every bound port once.
TEST_F(PortPage, AReboundPortCountsFromZeroAndCopyAllNamesEachPortOnce) {
    enginetest::COrigin origin("A");
    enginetest::CMicrosocks first("alice", "pw");
    enginetest::CMicrosocks second("alice", "pw");
    const std::string port = std::to_string(first_ + 1), other = std::to_string(first_ + 4);
    Bind(port, first.port);
    Bind(other, first.port);
    std::string out;
    ASSERT_EQ(enginetest::RunCapture({enginetest::Curl(), "-sS", "-m", "30", "-o", "/dev/null", "-x",
                                      "socks5h://127.0.0.1:" + port,
                                      "http://127.0.0.1:" + std::to_string(origin.Port()) + "/bytes?n=1048576"},
                                     out),
              0)
        << out;

    ui::CPortForwardList* page = nullptr;
    toolkit::CListView* list = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenPage(page, list));
    ASSERT_EQ(list->GetCount(), 2);
    ASSERT_EQ(Cell(list, 0, "name_ProtForwardList_port"), port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell(list, 0, "name_ProtForwardList_traffic").find("1.0 MiB /") == 0; }, 5000))
        << Cell(list, 0, "name_ProtForwardList_traffic");

    Bind(port, second.port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Cell(list, 0, "name_ProtForwardList_traffic") == "0 B / 0 B"; }, 5000))
        << "the new proxy's row shows the old proxy's traffic: " << Cell(list, 0, "name_ProtForwardList_traffic");
    EXPECT_EQ(Cell(list, 0, "name_ProtForwardList_open"), "0");

    page->raise();
    ASSERT_TRUE(ClickCentre(page->FindChildByName(QStringLiteral("name_copy_all_btn"))));
    const std::string copied = QApplication::clipboard()->text().toStdString();
    EXPECT_EQ(copied, "127.0.0.1:" + port + "\r\n127.0.0.1:" + other + "\r\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return ToastSays(main_, "Bound addresses copied to the clipboard: 2"); }, 5000));
    EXPECT_EQ(SavedPorts(), (std::set<std::string>{port, other}));
}

// "Bound only" off: a port of the range another program takes while the page is open shows as
// used at the next refresh, and as free again once it lets go.
TEST_F(PortPage, PortsOtherProgramsTakeShowAtTheNextRefresh) {
    enginetest::CMicrosocks socks("alice", "pw");
    Bind(std::to_string(first_), socks.port);
    ui::CPortForwardList* page = nullptr;
    toolkit::CListView* list = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenPage(page, list));
    ASSERT_TRUE(ClickCentre(page->FindChildByName(QStringLiteral("name_bound_only_btn"))));
    ASSERT_EQ(list->GetCount(), kRange);
    const int row = 6;
    const std::string taken = std::to_string(first_ + row);
    ASSERT_EQ(Cell(list, row, "name_ProtForwardList_port"), taken);
    ASSERT_EQ(Cell(list, row, "name_ProtForwardList_state"), "Free");
    {
        CHeldSocket other(SOCK_STREAM, static_cast<uint16_t>(first_ + row));
        ASSERT_TRUE(other.Ok());
        EXPECT_TRUE(QTest::qWaitFor([&] { return Cell(list, row, "name_ProtForwardList_state") == "Used"; }, 5000))
            << "the page did not look again";
        EXPECT_EQ(Cell(list, row, "name_ProtForwardList_bind_ip"), "");
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return Cell(list, row, "name_ProtForwardList_state") == "Free"; }, 5000));
    EXPECT_EQ(Cell(list, 0, "name_ProtForwardList_state"), "Used");  // our relay's row keeps its proxy
    EXPECT_EQ(Cell(list, 0, "name_ProtForwardList_bind_ip"), "127.0.0.1");
}

}  // namespace

int main(int argc, char** argv) { tarvel::testing::RunWindowTestsUnderXvfb(argc, argv, "tarvel-port-page"); }
