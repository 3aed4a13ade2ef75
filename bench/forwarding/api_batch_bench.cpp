// A 200-proxy local API batch end to end (curl -> local API library -> model -> simulated service ->
// forwarding session binding 200 relays -> answer), against a reference measured in the same run:
// starting 200 relays of the same engine directly, with no port search, saved forwards or table;
// and 200 scans of the range (one look at the system's socket tables per bind). Prints the times
// and the ratios.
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

double Ms(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

bool Pump(testing::CQueueView& view, forwarding::CForwardingSession& session, const std::function<bool(int)>& until) {
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < end) {
        const auto code = view.Pop(std::chrono::milliseconds(20));
        if (code && *code < 1000) session.OnMainNotify(*code);
        if (until(code.value_or(-1))) return true;
    }
    return false;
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
    core::CController::Instance()->SetModel(model);
    model->SetLoginView(&view);
    model->SetMainView(&view);
    forwarding::CModelForwarding<core::CModel> adapter(model);
    forwarding::CForwardingSession session(adapter, {});

    const uint16_t batchBlock = testing::FindFreeBlock(kBatch + 20, 20000, 28000);
    const uint16_t referenceBlock = testing::FindFreeBlock(kBatch, 40000, 60000);
    model->SetPortRange(batchBlock, kBatch + 20);

    model->Login({{"email", "demo@tarvel.test"}, {"password", "demo1234"}, {"type", "1"}}, {{"bPass", "0"}});
    if (!Pump(view, session, [](int code) { return code == 1000; })) return 1;
    session.OnSignedIn();
    if (!Pump(view, session, [](int code) { return code == forwarding::code::kWhitelistListOk; })) return 1;

    // Reference: the engine alone, 200 relays to the same upstream on consecutive ports.
    const std::string upstream = sim.Socks5();
    auto start = Clock::now();
    int failures = 0;
    for (int i = 0; i < kBatch; ++i) {
        const std::string port = std::to_string(referenceBlock + i);
        failures += forwarding::EngineFor(port)->StartRelay({{"ip", upstream.substr(0, upstream.find(':'))},
                                                             {"port", upstream.substr(upstream.find(':') + 1)},
                                                             {"username", "tarvel-demo"},
                                                             {"password", "px-demo-5521"},
                                                             {"listenAddr", "127.0.0.1"},
                                                             {"listenPort", port}}) != 0;
    }
    const double reference = Ms(start);

    // Second reference: one look at the system's socket tables per bind, nothing else.
    start = Clock::now();
    size_t scanned = 0;
    for (int i = 0; i < kBatch; ++i) scanned += forwarding::ScanPorts(batchBlock, static_cast<uint16_t>(batchBlock + kBatch + 20)).size();
    const double scans = Ms(start);

    start = Clock::now();
    const std::string url = "http://127.0.0.1:" + model->LocalApiPort() + "/api/get_ip_list?num=" +
                            std::to_string(kBatch) + "&type=txt";
    auto answer = std::async(std::launch::async, [url] { return testing::RunCommand("curl -s --max-time 120 '" + url + "'"); });
    Pump(view, session, [&](int) { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const size_t lines = testing::Lines(answer.get()).size();
    const double batch = Ms(start);

    std::printf("reference, %d engine starts alone: %.1f ms (%d failed)\n", kBatch, reference, failures);
    std::printf("local API batch of %d (service request, %d binds, saved forwards, table, answer): %.1f ms, %zu lines\n",
                kBatch, kBatch, batch, lines);
    std::printf("reference, %d scans of the range (one per bind): %.1f ms\n", kBatch, scans);
    std::printf("ratio batch/engine starts: %.2f\n", batch / reference);
    std::printf("ratio batch/one scan per bind: %.2f\n", batch / scans);
    sim.Stop();
    fs::remove_all(folder);
    return lines == static_cast<size_t>(kBatch) && scanned > 0 ? 0 : 1;
}
