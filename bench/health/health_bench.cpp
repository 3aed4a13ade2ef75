// The cost of the health checks with many bound ports at the default interval: N listed proxies
// (the simulator, each behind a gate of its own), N relays in the engine library pointing at them,
// and the checker run as the client runs it (rounds on the machine's clock, the engine's state
// read each second). The process's CPU time is read over two equal phases of the same run, the
// first without checks (the engine's idle listeners), the second with them; the difference is the
// checks' share. Then descriptors are sampled every 5 ms from /proc/self/fd, a few seconds without
// checks and one interval with them; the peak above the first is what the checks held at once.
//
//   health_bench [ports=1000] [seconds per phase=120] [interval_s=60]
#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "common/clock.h"
#include "forwarding/engine_state.h"
#include "forwarding/health_checker.h"
#include "forwarding/port_probe.h"
#include "sim_launcher.h"

using namespace tarvel;
namespace fs = std::filesystem;

namespace {

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n - 3;  // ".", ".." and the directory itself
}

class CTargets final : public forwarding::IHealthTargets {
public:
    std::vector<forwarding::HealthTarget> targets;
    std::vector<forwarding::HealthTarget> HealthTargets() override { return targets; }
};

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 120;
    const int interval = argc > 3 ? std::atoi(argv[3]) : 60;

    const fs::path folder = fs::temp_directory_path() / ("tarvel-health-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    {
        std::ofstream accounts(folder / "accounts.json");
        accounts << R"({"accounts":[{"email":"demo@tarvel.test","password":"demo1234","id":"10086","proxies":[)";
        for (int i = 0; i < n; ++i) accounts << (i ? "," : "") << R"({"country_code":"US"})";
        accounts << "]}]}";
    }
    sim::CSimProcess sim;
    std::string error;
    if (!sim.Start({"--proxy-gates", "--accounts", (folder / "accounts.json").string()}, &error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    std::string body;
    sim.Control("GET", "/control/proxy", {}, &body);
    Json::Value gates;
    std::istringstream(body) >> gates;
    if (int(gates["ports"].size()) != n) {
        std::fprintf(stderr, "the simulator opened %u gates, not %d\n", gates["ports"].size(), n);
        return 1;
    }

    // The relays, as bound ports have them.
    const std::string library = std::string(TARVEL_BIN_DIR) + "/libtarvelProxy.so";
    void* engine = dlopen(library.c_str(), RTLD_NOW);
    using StartIpFn = int (*)(const char*, int, const char*, int, const char*, int, const char*, int, const char*, int,
                              const char*, int);
    auto startIp = engine ? reinterpret_cast<StartIpFn>(dlsym(engine, "StartIp")) : nullptr;
    if (!startIp) {
        std::fprintf(stderr, "no engine at %s\n", library.c_str());
        return 1;
    }
    const uint16_t first = tarvel::testing::FindFreeBlock(n, 20000, 40000);
    CTargets targets;
    const std::string user = "tarvel-demo", password = "px-demo-5521", host = "127.0.0.1";
    for (int i = 0; i < n; ++i) {
        const std::string gate = std::to_string(gates["ports"][i].asInt()), listen = std::to_string(first + i);
        if (startIp(user.data(), int(user.size()), password.data(), int(password.size()), host.data(), int(host.size()),
                    gate.data(), int(gate.size()), host.data(), int(host.size()), listen.data(), int(listen.size())) != 0) {
            std::fprintf(stderr, "relay on %s did not start\n", listen.c_str());
            return 1;
        }
        targets.targets.push_back({{host, gate, user}, password, "United States", {listen}});
    }

    std::atomic<bool> sampling{false};
    std::atomic<int> peak{0};
    std::jthread sampler([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (sampling) {
                const int now = OpenDescriptors();
                for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {}
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    forwarding::HealthSettings settings;
    settings.intervalS = interval;
    forwarding::CHealthChecker checker(settings, common::SystemClock());
    checker.AddTargets(&targets);
    forwarding::CEngineStateReader reader(library);
    // Phase 2 and 3: the checks as the client runs them.
    auto withChecks = [&](int length) {
        std::jthread rounds([&](std::stop_token stop) { checker.Run(stop); });
        std::jthread watch([&](std::stop_token stop) { checker.WatchRelays(stop, [&] { return reader.ReadAll(); }); });
        std::this_thread::sleep_for(std::chrono::seconds(length));
    };

    // Phase 1: everything but the checks; then the same time with them. No sampling in either.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double cpu0 = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double idleCpu = CpuSeconds() - cpu0;
    cpu0 = CpuSeconds();
    withChecks(seconds);
    const double checkCpu = CpuSeconds() - cpu0;
    // Descriptors: sampled without checks, then with them (one interval).
    sampling = true;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const int idlePeak = peak.exchange(0);
    withChecks(interval);
    const int checkPeak = peak.load();
    sampling = false;

    int ok = 0;
    for (const auto& t : targets.targets) {
        const auto r = checker.Book().Find(t.key);
        ok += r && r->state == forwarding::Health::kOk;
    }
    std::printf("ports %d, interval %d s, %d s per phase\n", n, interval, seconds);
    std::printf("checks done %llu, proxies ok %d\n", (unsigned long long)checker.Checks(), ok);
    std::printf("CPU without checks %.3f s (%.3f %% of one core)\n", idleCpu, 100.0 * idleCpu / seconds);
    std::printf("CPU with checks    %.3f s (%.3f %% of one core)\n", checkCpu, 100.0 * checkCpu / seconds);
    std::printf("checks' share      %.3f %% of one core\n", 100.0 * (checkCpu - idleCpu) / seconds);
    std::printf("descriptors (sampled every 5 ms): peak without checks %d, with checks %d, held by the checks at once %d\n", idlePeak,
                checkPeak, checkPeak - idlePeak);
    fs::remove_all(folder);
    std::fflush(stdout);
    std::_Exit(0);  // the relays' threads end with the process
}
