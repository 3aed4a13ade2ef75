// A scrape of /metrics with 5,000 ports bound, against /api/status of the same client in the same
// run (the same engine read and port table, rendered as JSON), and what scraping costs a relay: a
// download through one port alone, then while /metrics is scraped five times a second. The real model,
// both run-time libraries and the simulated service's upstream proxy and origin; all on loopback.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/model.h"
#include "forwarding/engine_binding.h"
#include "forwarding/port_probe.h"
#include "forwarding/saved_forwards.h"
#include "integration/client_in_process.h"
#include "integration/forwarding/session_driver.h"
#include "support/sockets.h"

using namespace tarvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPorts = 5000;
constexpr int kRounds = 21;
constexpr int kDownloads = 3;
constexpr uint64_t kDownloadBytes = 256u << 20;
// Five scrapes a second during the download: 75 times what a 15 s scrape interval asks.
constexpr auto kScrapeGap = std::chrono::milliseconds(200);

double Ms(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// CPU time of the calling thread.
double CpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double Median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// One GET on the local API: its time, and the answer's body size (0 when no answer came).
std::pair<double, size_t> Get(uint16_t port, const std::string& path) {
    const auto start = Clock::now();
    const std::string answer = testing::ExchangeLoopback(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const double ms = Ms(start);
    const size_t body = answer.find("\r\n\r\n");
    return {ms, answer.rfind("HTTP/1.1 200", 0) == 0 && body != std::string::npos ? answer.size() - body - 4 : 0};
}

}  // namespace

int main() {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    const auto folder = testing::MakeProgramFolder("tarvel-metrics-bench-");
    sim::CSimProcess sim;
    std::string error;
    if (!testing::StartSimForClient(sim, &error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    auto model = core::CModel::Create("tarvel");
    model->Start();
    core::CController::Instance()->SetModel(model);
    const auto api = static_cast<uint16_t>(std::stoi(model->LocalApiPort()));
    if (!testing::WaitUntilListening(api)) return 1;

    // 5,000 relays to the simulator's upstream proxy, entered in the port table as bound.
    const uint16_t block = testing::FindFreeBlock(kPorts, 20000, 65000);
    model->SetPortRange(block, kPorts);
    model->ScanPortRange();
    const std::string upstream = sim.Socks5();
    const std::string upIp = upstream.substr(0, upstream.find(':')), upPort = upstream.substr(upstream.find(':') + 1);
    std::vector<std::map<std::string, std::string>> entries;
    int failures = 0;
    const auto bindStart = Clock::now();
    for (int i = 0; i < kPorts; ++i) {
        const std::string port = std::to_string(block + i);
        failures += forwarding::EngineFor(port)->StartRelay({{"ip", upIp}, {"port", upPort},
                                                             {"username", "tarvel-demo"}, {"password", "px-demo-5521"},
                                                             {"listenAddr", "127.0.0.1"}, {"listenPort", port},
                                                             {"country_name_en", "Japan"}}) != 0;
        entries.push_back(forwarding::UsedPortEntry(port, upIp, "127.0.0.1", "Japan"));
    }
    model->ApplyPortEntries(entries);
    std::printf("%d relays bound in %.0f ms (%d failed)\n", kPorts, Ms(bindStart), failures);

    // Interleaved, so both see the same machine.
    std::vector<double> status, metrics;
    size_t statusBytes = 0, metricsBytes = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto [s, sb] = Get(api, "/api/status");
        auto [m, mb] = Get(api, "/metrics");
        status.push_back(s);
        metrics.push_back(m);
        statusBytes = sb;
        metricsBytes = mb;
    }
    std::printf("reference, /api/status: %.1f ms (median of %d, %zu bytes)\n", Median(status), kRounds, statusBytes);
    std::printf("/metrics: %.1f ms (median of %d, %zu bytes)\n", Median(metrics), kRounds, metricsBytes);
    std::printf("ratio /metrics / /api/status: %.2f\n", Median(metrics) / Median(status));
    // Where a scrape's time goes: the live state of the ports (engine read, table, relay
    // parameters), and the whole text made in-process, without the HTTP exchange.
    // On a busy machine the wall time holds the waits for a core; the thread's CPU time does not.
    std::vector<double> live, text, liveCpu, textCpu;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        double cpu = CpuMs();
        const size_t ports = model->PortControl().Live().size();
        live.push_back(Ms(start));
        liveCpu.push_back(CpuMs() - cpu);
        start = Clock::now();
        cpu = CpuMs();
        const size_t bytes = model->MetricsText().size();
        text.push_back(Ms(start));
        textCpu.push_back(CpuMs() - cpu);
        if (ports != size_t(kPorts) || bytes == 0) failures++;
    }
    std::printf("  in-process, the ports' live state: %.1f ms (CPU %.1f ms); the whole text: %.1f ms (CPU %.1f ms); "
                "medians of %d\n",
                Median(live), Median(liveCpu), Median(text), Median(textCpu), kRounds);

    // A download through the first port, alone and while /metrics is scraped back to back.
    const std::string download = "curl -s -o /dev/null -w '%{size_download}' -x socks5h://127.0.0.1:" +
                                 std::to_string(block) + " 'http://" + sim.Origin() + "/bytes?n=" +
                                 std::to_string(kDownloadBytes) + "'";
    auto timed = [&] {
        const auto start = Clock::now();
        const bool whole = testing::RunCommand(download) == std::to_string(kDownloadBytes);
        return whole ? Ms(start) : -1.0;
    };
    std::vector<double> alone, scraped;
    int scrapes = 0;
    for (int i = 0; i < kDownloads; ++i) {
        alone.push_back(timed());
        std::atomic<bool> stop{false};
        std::thread scraper([&] {
            while (!stop.load()) {
                scrapes += Get(api, "/metrics").second > 0;
                std::this_thread::sleep_for(kScrapeGap);
            }
        });
        scraped.push_back(timed());
        stop = true;
        scraper.join();
    }
    const bool complete = std::none_of(alone.begin(), alone.end(), [](double t) { return t < 0; }) &&
                          std::none_of(scraped.begin(), scraped.end(), [](double t) { return t < 0; });
    std::printf("reference, %llu MiB through one port alone: %.0f ms (median of %d)\n",
                (unsigned long long)(kDownloadBytes >> 20), Median(alone), kDownloads);
    std::printf("the same while /metrics is scraped every 200 ms: %.0f ms (median of %d; %d scrapes meanwhile)\n",
                Median(scraped), kDownloads, scrapes);
    std::printf("ratio download while scraped / alone: %.2f\n", Median(scraped) / Median(alone));
    std::printf("all answers complete: %s\n", complete && metricsBytes > 0 && statusBytes > 0 ? "yes" : "NO");

    forwarding::StopAllRelays();
    model->Shutdown();
    sim.Stop();
    std::filesystem::remove_all(folder);
    return complete && failures == 0 ? 0 : 1;
}
