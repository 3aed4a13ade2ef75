// The cost of one choice of a pool port's proxy (CProxyPool::Choose), per strategy, for pools of
// 4 and 64 proxies, on one thread and on two threads choosing from the same pool at once (as the
// engine's threads do). Targets differ per choice (100 host names in turn).
//   tarvel-pool-choice-bench [CHOICES_PER_POINT]
// Prints a markdown table: ns per choice, and that cost as a share of REFERENCE_NS when the
// environment gives one (the time of one whole connection through a relay, from the same run).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proxy_pool.h"

using namespace tarvel::engine;

namespace {

std::shared_ptr<CProxyPool> MakePool(PoolStrategy strategy, int n) {
    auto total = std::make_shared<CListenerStats>();
    std::vector<std::unique_ptr<CProxyPool::CMember>> members;
    for (int i = 0; i < n; ++i) {
        auto route = std::make_shared<CRoute>();
        route->upstream = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), uint16_t(20000 + i));
        route->user = "bench";
        route->stats = std::make_shared<CListenerStats>(total);
        route->stats->Handshake(10 + i % 7);  // a measured latency for the fastest-first strategy
        auto m = std::make_unique<CProxyPool::CMember>();
        m->host = "127.0.0.1";
        m->port = uint16_t(20000 + i);
        m->route = std::move(route);
        members.push_back(std::move(m));
    }
    return std::make_shared<CProxyPool>(strategy, std::move(members), PoolLimits{});
}

// ns per choice of `threads` threads each making `choices` choices at once.
double Measure(CProxyPool& pool, int threads, long choices, const std::vector<Target>& targets) {
    std::vector<std::thread> running;
    std::vector<long> sink(size_t(threads), 0);
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            long picked = 0;
            for (long i = 0; i < choices; ++i) picked += pool.Choose(targets[size_t(i) % targets.size()]) != nullptr;
            sink[size_t(t)] = picked;
        });
    }
    for (auto& r : running) r.join();
    const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    for (long s : sink)
        if (s != choices) std::fprintf(stderr, "a choice found no proxy\n");
    // Threads that run at once share the wall time: the cost of one choice is per thread.
    return ns / double(choices);
}

}  // namespace

int main(int argc, char** argv) {
    const long choices = argc > 1 ? std::atol(argv[1]) : 2000000;
    const char* ref = std::getenv("REFERENCE_NS");
    const double reference = ref ? std::atof(ref) : 0;
    std::vector<Target> targets;
    for (int i = 0; i < 100; ++i) targets.push_back({Target::Kind::kDomain, "host" + std::to_string(i) + ".example.com", 443});
    std::printf("| strategy | proxies | threads | ns per choice |%s\n", reference > 0 ? " share of one relayed connection |" : "");
    std::printf("|---|---|---|---|%s\n", reference > 0 ? "---|" : "");
    for (PoolStrategy s : {PoolStrategy::kRoundRobin, PoolStrategy::kFirstUp, PoolStrategy::kFastest, PoolStrategy::kTargetHash}) {
        for (int n : {4, 64}) {
            auto pool = MakePool(s, n);
            Measure(*pool, 1, choices / 10, targets);  // warm up
            for (int threads : {1, 2}) {
                const double ns = Measure(*pool, threads, choices, targets);
                std::printf("| %s | %d | %d | %.0f |", PoolStrategyName(s), n, threads, ns);
                if (reference > 0) std::printf(" %.2f %% |", 100.0 * ns / reference);
                std::printf("\n");
            }
        }
    }
    return 0;
}
