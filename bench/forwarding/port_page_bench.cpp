// The port forward page with thousands of bound ports, on an Xvfb display of its own: the UI
// thread's time to open the page (its refresh and the paint of the list) and for its one-second
// refresh of the live columns, with n bound ports and, as the reference of the same run, with few.
//
//   port_page_bench [n=4000] [few=40]
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/model.h"
#include "e2e/client/xvfb_display.h"
#include "forwarding/engine_binding.h"
#include "forwarding/port_probe.h"
#include "forwarding/saved_forwards.h"
#include "platform/paths.h"
#include "toolkit/list_view.h"
#include "toolkit/resources.h"
#include "toolkit/translator.h"
#include "ui/port_forward_list.h"

namespace fs = std::filesystem;
using namespace tarvel;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double Median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct Times {
    double open = 0, refresh = 0;
    double wholeRange = 0;  // the one-second refresh with "Bound only" off: the table and a look at the system
    double live = 0, snapshot = 0;  // of which: one read of the live state, one table snapshot
    int rows = 0;
};

// Binds n ports from first (relays to a closed port: they only need to listen), opens the page
// five times and refreshes it eleven times; medians.
Times Measure(const std::shared_ptr<core::CModel>& model, int n) {
    const uint16_t first = testing::FindFreeBlock(n + 10, 20000, 64000);
    model->SetPortRange(first, n + 10);
    model->ClearForwards();  // the table is rebuilt on this range
    std::vector<forwarding::TextMap> entries;
    for (int i = 0; i < n; ++i) {
        const std::string port = std::to_string(first + i);
        forwarding::EngineFor(port)->StartRelay({{"ip", "127.0.0.1"}, {"port", "9"}, {"username", "u"},
                                                 {"password", "p"}, {"listenAddr", "127.0.0.1"}, {"listenPort", port}});
        entries.push_back(forwarding::UsedPortEntry(port, "203.0.113." + std::to_string(i % 250), "127.0.0.1", "Japan"));
    }
    model->ApplyPortEntries(entries);

    auto* page = new ui::CPortForwardList();  // DestroyWindow deletes it
    page->Create(nullptr);
    page->ShowWindow();
    QApplication::processEvents();
    auto* list = page->FindChildByName2<toolkit::CListView>(QStringLiteral("name_port_forward_list"));
    auto* adapter = list ? dynamic_cast<ui::CPortForwardListAdapter*>(list->Adapter()) : nullptr;
    Times times;
    if (!adapter) return times;
    std::vector<double> opens, refreshes;
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        const auto begin = Clock::now();
        page->Refresh();
        page->repaint();  // the paint the opening brings, done now
        opens.push_back(Ms(begin));
    }
    for (int i = 0; i < 11; ++i) {
        QApplication::processEvents();
        const auto begin = Clock::now();
        adapter->ReloadLive();  // what the page's one-second timer does
        list->repaint();
        refreshes.push_back(Ms(begin));
    }
    page->SetBoundOnly(false);
    std::vector<double> wholeRefreshes;
    for (int i = 0; i < 11; ++i) {
        QApplication::processEvents();
        const auto begin = Clock::now();
        adapter->Reload();  // what the timer does with "Bound only" off
        list->repaint();
        wholeRefreshes.push_back(Ms(begin));
    }
    times.wholeRange = Median(wholeRefreshes);
    std::vector<double> reads, snapshots;
    for (int i = 0; i < 11; ++i) {
        auto begin = Clock::now();
        (void)model->PortControl().Live();
        reads.push_back(Ms(begin));
        begin = Clock::now();
        (void)model->SnapshotPortTable();
        snapshots.push_back(Ms(begin));
    }
    times.live = Median(reads);
    times.snapshot = Median(snapshots);
    times.open = Median(opens);
    times.refresh = Median(refreshes);
    page->SetBoundOnly(true);
    times.rows = list->GetCount();
    page->DestroyWindow();
    QApplication::processEvents();
    model->ClearForwards();  // stops the relays
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 4000;
    const int few = argc > 2 ? std::atoi(argv[2]) : 40;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    testing::CXvfb xvfb;
    if (!xvfb.Start()) {
        std::fprintf(stderr, "no Xvfb display\n");
        return 1;
    }
    ::setenv("DISPLAY", xvfb.Display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    const fs::path folder = fs::temp_directory_path() / ("tarvel-page-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::copy_file(fs::path(TARVEL_BIN_DIR) / "libtarvelProxy.so", folder / "libtarvelProxy.so");
    platform::SetProgramFolderForTesting(folder.string() + "/");
    ::setenv("TARVEL_API_HOST", "127.0.0.1:9", 1);  // nothing is asked of the service
    ::setenv("TARVEL_LOCAL_IP", "127.0.0.1", 1);

    int code = 1;
    {
        QApplication app(argc, argv);
        app.setQuitOnLastWindowClosed(false);
        toolkit::InitToolkit();
        toolkit::ApplyLanguage(QStringLiteral("translator:lang_cn"), nullptr);
        core::ModelOptions options;
        options.localApiLibrary = folder.string() + "/none.so";
        auto model = core::CModel::Create("tarvel", options);
        model->Start();
        core::CController::Instance()->SetModel(model);

        const Times small = Measure(model, few);
        const Times big = Measure(model, n);
        std::printf("reference, %d bound ports (%d rows): open %.2f ms, refresh %.2f ms\n", few, small.rows,
                    small.open, small.refresh);
        std::printf("%d bound ports (%d rows): open %.2f ms, refresh %.2f ms (target under 20 ms each)\n", n,
                    big.rows, big.open, big.refresh);
        std::printf("  of which one read of the live state: %.2f ms (%d bound), %.2f ms (%d); one table snapshot: "
                    "%.2f ms, %.2f ms\n", small.live, few, big.live, n, small.snapshot, big.snapshot);
        std::printf("ratio open %d/%d: %.2f; refresh %d/%d: %.2f\n", n, few, big.open / small.open, n, few,
                    big.refresh / small.refresh);
        std::printf("refresh with Bound only off (the whole range looked at again): %.2f ms (%d + 10 ports), "
                    "%.2f ms (%d + 10)\n", small.wholeRange, few, big.wholeRange, n);
        code = big.rows == n && small.rows == few ? 0 : 1;
        model->Shutdown();
    }
    xvfb.Stop();
    std::error_code ec;
    fs::remove_all(folder, ec);
    return code;
}
