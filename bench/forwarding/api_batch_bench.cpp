// A 200-proxy local API batch end to end (curl -> local API library -> model -> simulated service ->
// forwarding session binding 200 relays -> answer), against references measured in the same run:
// the median 1-proxy request of the same client (the same road with one proxy), and starting 200
// relays of the same engine directly, with no port search, saved forwards or table. Prints the
// times and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>

#include "core/model.h"
#include "forwarding/engine_binding.h"
#include "forwarding/forwarding_model.h"
#include "forwarding/forwarding_session.h"
#include "forwarding/port_probe.h"
#include "forwarding/port_table.h"
#include "integration/forwarding/session_driver.h"
#include "platform/paths.h"
#include "sim_launcher.h"

namespace fs = std::filesystem;
using namespace tarvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBatch = 200;
constexpr int kSingles = 11;
constexpr int kRounds = 3;        // engine references and batches onto an emptied file
constexpr int kGrowingBatches = 3;  // then batches onto the file the ones before filled

double Ms(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Where the time of the last local API request went: until its list arrived from the service,
// and binding it (the session's handling of that notification).
struct Split {
    Clock::time_point listArrived;
    double bindMs = 0;
};
Split lastSplit;

bool Pump(testing::CQueueView& view, forwarding::CForwardingSession& session, const std::function<bool(int)>& until) {
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < end) {
        const auto code = view.Pop(std::chrono::milliseconds(20));
        if (code && *code == vocabulary::Number(vocabulary::MainNotify::kLocalApiListOk)) lastSplit.listArrived = Clock::now();
        if (code && *code < 1000) session.OnMainNotify(static_cast<vocabulary::MainNotify>(*code));
        if (code && *code == vocabulary::Number(vocabulary::MainNotify::kLocalApiListOk)) lastSplit.bindMs = Ms(lastSplit.listArrived);
        if (until(code.value_or(-1))) return true;
    }
    return false;
}

double Median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    const fs::path folder = fs::temp_directory_path() / ("tarvel-batch-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    for (const char* lib : {"libtarvelProxy.so", "libhttpServer.so"}) {
        fs::copy_file(fs::path(TARVEL_BIN_DIR) / lib, folder / lib, fs::copy_options::overwrite_existing);
    }
    platform::SetProgramFolderForTesting(folder.string() + "/");

    sim::CSimProcess sim;
    std::string error;
    if (!sim.Start({}, &error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    sim.Control("POST", "/control/set", R"({"email":"demo@tarvel.test","remaining":100000})");
    ::setenv("TARVEL_API_HOST", sim.Api().c_str(), 1);
    ::setenv("TARVEL_CA_FILE", sim.Ca().c_str(), 1);
    ::setenv("TARVEL_LOCAL_IP", "127.0.0.1", 1);

    testing::CQueueView view;
    auto model = core::CModel::Create("tarvel");
    model->Start();
    core::CController::Instance()->SetModel(model);
    model->SetLoginView(&view);
    model->SetMainView(&view);
    forwarding::CModelForwarding<core::CModel> adapter(model);
    forwarding::CForwardingSession session(adapter, {});

    const int rangeCount = kBatch * (kRounds + kGrowingBatches) + kSingles + 20;
    const uint16_t batchBlock = testing::FindFreeBlock(rangeCount, 20000, 28000);
    const uint16_t referenceBlock = testing::FindFreeBlock(kBatch * kRounds, 40000, 60000);
    model->SetPortRange(batchBlock, rangeCount);

    model->Login({{"email", "demo@tarvel.test"}, {"password", "demo1234"}, {"type", "1"}}, {{"bPass", "0"}});
    if (!Pump(view, session, [](int code) { return code == 1000; })) return 1;
    session.OnSignedIn();
    if (!Pump(view, session, [](int code) { return code == vocabulary::Number(vocabulary::MainNotify::kWhitelistListOk); })) return 1;

    // Reference: the engine alone, 200 relays to the same upstream on consecutive ports.
    const std::string upstream = sim.Socks5();
    int failures = 0;
    std::vector<double> engines;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            const std::string port = std::to_string(referenceBlock + round * kBatch + i);
            failures += forwarding::EngineFor(port)->StartRelay({{"ip", upstream.substr(0, upstream.find(':'))},
                                                                 {"port", upstream.substr(upstream.find(':') + 1)},
                                                                 {"username", "tarvel-demo"},
                                                                 {"password", "px-demo-5521"},
                                                                 {"listenAddr", "127.0.0.1"},
                                                                 {"listenPort", port}}) != 0;
        }
        engines.push_back(Ms(start));
    }
    const double engine = Median(engines);

    // One local API request, answered once its relays listen.
    auto request = [&](int num) {
        const std::string url = "http://127.0.0.1:" + model->LocalApiPort() + "/api/get_ip_list?num=" +
                                std::to_string(num) + "&type=txt";
        const auto begin = Clock::now();
        auto answer = std::async(std::launch::async, [url] { return testing::RunCommand("curl -s --max-time 120 '" + url + "'"); });
        Pump(view, session, [&](int) { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        const bool complete = testing::Lines(answer.get()).size() == static_cast<size_t>(num);
        return complete ? Ms(begin) : -1.0;
    };
    std::vector<double> singles;
    for (int i = 0; i < kSingles; ++i) singles.push_back(request(1));
    // A batch: its whole time, the part until the service's list arrived, and the binding of the
    // list (the session's handling of that notification: one look, 200 relay starts, the saved
    // forwards written, the table, the answer handed on).
    struct Batch {
        std::vector<double> whole, list, bind;
        void Add(double ms, Clock::time_point begin) {
            whole.push_back(ms);
            list.push_back(std::chrono::duration<double, std::milli>(lastSplit.listArrived - begin).count());
            bind.push_back(lastSplit.bindMs);
        }
    } emptied, growing;
    for (int i = 0; i < kRounds; ++i) {
        model->ClearForwards();  // the saved-forwards file starts empty
        const auto begin = Clock::now();
        emptied.Add(request(kBatch), begin);
    }
    for (int i = 0; i < kGrowingBatches; ++i) {
        const auto begin = Clock::now();
        growing.Add(request(kBatch), begin);
    }
    bool complete = true;
    for (const auto* times : {&singles, &emptied.whole, &growing.whole}) {
        complete = complete && std::none_of(times->begin(), times->end(), [](double t) { return t < 0; });
    }
    const double single = Median(singles), batch = Median(emptied.whole);

    std::printf("reference, %d engine starts alone: %.1f ms (median of %d, %d failed)\n", kBatch, engine, kRounds,
                failures);
    std::printf("reference, 1-proxy local API request: %.1f ms (median of %d)\n", single, kSingles);
    std::printf("local API batch of %d onto an emptied saved-forwards file: %.1f ms (median of %d)\n", kBatch, batch,
                kRounds);
    std::printf("  of which until the service's list arrived: %.1f ms; binding the %d: %.1f ms\n",
                Median(emptied.list), kBatch, Median(emptied.bind));
    std::printf("batches onto a growing file (%d, %d, ... records already saved):", kBatch, 2 * kBatch);
    for (size_t i = 0; i < growing.whole.size(); ++i) {
        std::printf(" %.1f ms (binding %.1f)", growing.whole[i], growing.bind[i]);
    }
    std::printf("\nratio batch/1-proxy request: %.2f\n", batch / single);
    std::printf("ratio batch/engine starts: %.2f\n", batch / engine);
    std::printf("ratio binding/engine starts: %.2f\n", Median(emptied.bind) / engine);
    std::printf("all answers complete: %s\n", complete ? "yes" : "NO");
    sim.Stop();
    fs::remove_all(folder);
    return complete && failures == 0 ? 0 : 1;
}
