// Thousands of saved forwards: the restore at sign-in, a 1-proxy local API request and a 200-proxy
// batch with them saved, and the memory each bound port costs, against references measured in the
// same run: the engine starting the same number of relays directly (no file, no table), and the
// same requests with nothing saved. Prints the times, the ratios and the RSS per port.
//
//   restore_bench [n=4000] [small=1000]   the whole run
//   restore_bench --parts [n]              the steps of a restore and a write, timed one by one
//   restore_bench --engine-memory [n]      only the RSS of n relays started directly (the engine's
//                                          and the bindings' share of a bound port)
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/forwards_store.h"
#include "core/model.h"
#include "forwarding/engine_binding.h"
#include "forwarding/forwarding_model.h"
#include "forwarding/forwarding_session.h"
#include "forwarding/port_probe.h"
#include "forwarding/saved_forwards.h"
#include "forwarding/saved_list.h"
#include "platform/file_write.h"
#include "services/ciphers.h"
#include "integration/forwarding/session_driver.h"
#include "platform/paths.h"
#include "sim_launcher.h"

namespace fs = std::filesystem;
using namespace tarvel;
using Clock = std::chrono::steady_clock;
using vocabulary::MainNotify;

namespace {

constexpr const char* kUserId = "10086";
constexpr int kBatch = 200;
constexpr int kSingles = 7;
constexpr int kBatches = 3;

double Ms(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double Median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times.empty() ? 0 : times[times.size() / 2];
}

// Resident set of this process in KiB.
long RssKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void RaiseFileLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

struct Upstream {
    std::string ip, port;
};

// A saved record as a local API bind leaves it: the service's proxy record with its key and type,
// and the fields the bind sets.
forwarding::ForwardRecord SavedRecord(const Upstream& up, int i, uint16_t listenPort) {
    return {{"id", std::to_string(100000 + i)},
            {"ip", up.ip},
            {"port", up.port},
            {"username", "tarvel-demo"},
            {"password", "px-demo-5521"},
            {"country_code", "JP"},
            {"country_name_en", "Japan"},
            {"country_name_zh_cn", "日本"},
            {"state", "Tokyo"},
            {"city", "Tokyo"},
            {"created_timestamp", "1765000000"},
            {"expired_timestamp", "1767600000"},
            {"ip_status", "1"},
            {"product_type", "25"},
            {"key", "k" + std::to_string(i / kBatch)},
            {"type", "txt"},
            {"listenAddr", "127.0.0.1"},
            {"listenPort", std::to_string(listenPort)}};
}

class CBench {
public:
    bool Start() {
        folder_ = fs::temp_directory_path() / ("tarvel-restore-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        for (const char* lib : {"libtarvelProxy.so", "libhttpServer.so"}) {
            fs::copy_file(fs::path(TARVEL_BIN_DIR) / lib, folder_ / lib, fs::copy_options::overwrite_existing);
        }
        platform::SetProgramFolderForTesting(folder_.string() + "/");
        std::string error;
        if (!sim_.Start({}, &error)) {
            std::fprintf(stderr, "simulator: %s\n", error.c_str());
            return false;
        }
        sim_.Control("POST", "/control/set", R"({"email":"demo@tarvel.test","remaining":1000000})");
        ::setenv("TARVEL_API_HOST", sim_.Api().c_str(), 1);
        ::setenv("TARVEL_CA_FILE", sim_.Ca().c_str(), 1);
        ::setenv("TARVEL_LOCAL_IP", "127.0.0.1", 1);
        const std::string socks = sim_.Socks5();
        upstream_ = {socks.substr(0, socks.find(':')), socks.substr(socks.find(':') + 1)};

        model_ = core::CModel::Create("tarvel");
        model_->Start();
        core::CController::Instance()->SetModel(model_);
        model_->SetLoginView(&view_);
        model_->SetMainView(&view_);
        adapter_ = std::make_unique<forwarding::CModelForwarding<core::CModel>>(model_);
        session_ = std::make_unique<forwarding::CForwardingSession>(*adapter_, forwarding::SessionCallbacks{});
        return true;
    }

    void Stop() {
        sim_.Stop();
        fs::remove_all(folder_);
    }

    void SetRange(uint16_t first, int count) { model_->SetPortRange(first, count); }

    // Hands every notification to the session until `until` says so.
    bool Pump(const std::function<bool(int)>& until, std::chrono::seconds limit = std::chrono::seconds(1200)) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            const auto code = view_.Pop(std::chrono::milliseconds(5));
            if (code && *code < 1000) {
                // The outcome that came with the code, taken as a face's flow takes it.
                const auto main = static_cast<MainNotify>(*code);
                const auto outcome = model_->TakeOutcome(main);
                if (main == MainNotify::kLocalApiListOk) {
                    if (outcome && outcome->batch) session_->BindApiBatch(*outcome->batch);
                } else {
                    session_->OnMainNotify(main);
                }
                if (outcome && main == MainNotify::kForwardsRestored) restored_ = outcome->restored;
            } else if (code) {
                model_->TakeOutcome(static_cast<vocabulary::LoginNotify>(*code - 1000));
            }
            if (until(code.value_or(-1))) return true;
        }
        return false;
    }

    // Signs in; when restore, times from the session's sign-in step to the notification that the
    // restore ended. The whitelist (the proxy credentials) is awaited as well.
    double SignIn() {
        Pump([this](int) { return !model_->SigningIn(); });
        model_->Login({{"email", "demo@tarvel.test"}, {"password", "demo1234"}, {"type", "1"}}, {{"bPass", "0"}});
        if (!Pump([](int code) { return code == 1000; })) return -1;
        bool restored = false, whitelist = false;
        const auto begin = Clock::now();
        session_->OnSignedIn();
        double restoreMs = -1;
        Pump([&](int code) {
            if (code == vocabulary::Number(MainNotify::kForwardsRestored) && !restored) {
                restored = true;
                restoreMs = Ms(begin);
            }
            whitelist = whitelist || code == vocabulary::Number(MainNotify::kWhitelistListOk);
            return restored && whitelist;
        });
        return restoreMs;
    }

    // Writes n saved records for the ports first.. (newest first in the file, the lowest port the
    // newest), forgetting the forwards and relays of before.
    void SaveRecords(int n, uint16_t first) {
        model_->ClearForwards();
        std::vector<forwarding::ForwardRecord> records;
        records.reserve(n);
        for (int i = 0; i < n; ++i) records.push_back(SavedRecord(upstream_, i, static_cast<uint16_t>(first + i)));
        const std::string path = folder_.string() + "/" + forwarding::ForwardsFileName(kUserId);
        (void)forwarding::WriteForwardsFile(path, forwarding::WriteForwardRecords(records));
    }

    int StartedAtRestore() {
        int started = 0;
        for (const auto& outcome : restored_) {
            started += outcome.state == forwarding::RestoreOutcome::State::kStarted;
        }
        return started;
    }

    // One local API request for num proxies, answered once its relays listen; -1 when incomplete.
    double Request(int num) {
        const std::string url = "http://127.0.0.1:" + model_->LocalApiPort() + "/api/get_ip_list?num=" +
                                std::to_string(num) + "&type=txt";
        const auto begin = Clock::now();
        auto answer = std::async(std::launch::async, [url] {
            return testing::RunCommand("curl -s --max-time 120 '" + url + "'");
        });
        Pump([&](int) { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        const bool complete = testing::Lines(answer.get()).size() == static_cast<size_t>(num);
        return complete ? Ms(begin) : -1.0;
    }

    // The median 1-proxy request and the median 200-batch; the batches leave what they bound.
    std::pair<double, double> Requests() {
        std::vector<double> singles, batches;
        for (int i = 0; i < kSingles; ++i) singles.push_back(Request(1));
        for (int i = 0; i < kBatches; ++i) batches.push_back(Request(kBatch));
        complete_ = complete_ && std::none_of(singles.begin(), singles.end(), [](double t) { return t < 0; }) &&
                    std::none_of(batches.begin(), batches.end(), [](double t) { return t < 0; });
        return {Median(singles), Median(batches)};
    }

    // n relays started directly through the engine binding on ports first..; then stopped.
    double EngineStarts(int n, uint16_t first, int* failures) {
        const auto begin = Clock::now();
        for (int i = 0; i < n; ++i) {
            const std::string port = std::to_string(first + i);
            *failures += forwarding::EngineFor(port)->StartRelay({{"ip", upstream_.ip},
                                                                  {"port", upstream_.port},
                                                                  {"username", "tarvel-demo"},
                                                                  {"password", "px-demo-5521"},
                                                                  {"listenAddr", "127.0.0.1"},
                                                                  {"listenPort", port}}) != 0;
        }
        return Ms(begin);
    }

    size_t FileBytes() {
        std::error_code ec;
        const auto size = fs::file_size(folder_ / forwarding::ForwardsFileName(kUserId), ec);
        return ec ? 0 : size;
    }

    std::shared_ptr<core::CModel> Model() { return model_; }
    std::string Folder() const { return folder_.string(); }
    bool Complete() const { return complete_; }

private:
    fs::path folder_;
    sim::CSimProcess sim_;
    Upstream upstream_;
    testing::CQueueView view_;
    std::shared_ptr<core::CModel> model_;
    std::unique_ptr<forwarding::CModelForwarding<core::CModel>> adapter_;
    std::unique_ptr<forwarding::CForwardingSession> session_;
    bool complete_ = true;
    std::vector<forwarding::RestoreOutcome> restored_;
};

// One bind's write of the saved-forwards file with n records saved: through the store, which
// keeps the saved records enciphered, and through the whole rewrite it replaced (read the file,
// parse, merge, serialise and encipher every record, write). Medians of 9, microseconds.
std::pair<double, double> WriteCosts(const fs::path& folder, int n) {
    const Upstream up{"203.0.113.1", "1080"};
    std::vector<forwarding::ForwardRecord> records;
    for (int i = 0; i < n; ++i) records.push_back(SavedRecord(up, i, static_cast<uint16_t>(30000 + i % 30000)));
    platform::SetProgramFolderForTesting(folder.string() + "/");
    const std::string userId = "bench-writes";
    const std::string storePath = folder.string() + "/" + forwarding::ForwardsFileName(userId);
    const std::string rewritePath = folder.string() + "/rewrite.dat";
    const std::string json = forwarding::WriteForwardRecords(records);
    (void)forwarding::WriteForwardsFile(storePath, json);
    (void)forwarding::WriteForwardsFile(rewritePath, json);
    core::CForwardsStore store;
    std::string kept;
    const auto keep = [&kept](const forwarding::ListText& text) { kept = *text; };
    store.Save(userId, {}, false, [](const std::string&) {}, keep);  // the sign-in's read
    std::vector<double> kept9, rewrite9;
    for (int i = 0; i < 9; ++i) {
        const auto record = SavedRecord(up, n + i, static_cast<uint16_t>(40000 + i));
        auto begin = Clock::now();
        store.Save(userId, {record}, true, [](const std::string&) {}, keep);
        kept9.push_back(Ms(begin) * 1000);
        begin = Clock::now();
        std::string old;
        (void)forwarding::ReadForwardsFileChecked(rewritePath, &old);
        const forwarding::MergedForwards merged = forwarding::MergeForwards(old, {record});
        kept = merged.json;
        (void)forwarding::WriteForwardsFile(rewritePath, merged.json);
        rewrite9.push_back(Ms(begin) * 1000);
    }
    return {Median(kept9), Median(rewrite9)};
}

// Where a restore's and a write's time goes, step by step, for n saved records (no engine).
int Parts(int n) {
    const Upstream up{"203.0.113.1", "1080"};
    std::vector<forwarding::ForwardRecord> records;
    for (int i = 0; i < n; ++i) records.push_back(SavedRecord(up, i, static_cast<uint16_t>(30000 + i % 30000)));
    const std::string json = forwarding::WriteForwardRecords(records);
    const fs::path folder = fs::temp_directory_path() / ("tarvel-restore-parts-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string path = (folder / "parts.dat").string();
    auto step = [](const char* what, const std::function<void()>& run) {
        const auto begin = Clock::now();
        run();
        std::printf("  %-48s %8.1f ms\n", what, Ms(begin));
    };
    std::string scrambled, read;
    std::vector<forwarding::ForwardRecord> parsed;
    forwarding::CSavedList list;
    std::printf("%d records, J %zu bytes\n", n, json.size());
    step("ScrambleText(J)", [&] { scrambled = services::ScrambleText(json); });
    step("ReplaceFile (write, fsync, rename)", [&] { (void)platform::ReplaceFile(path, scrambled, 0600, false); });
    step("ReadForwardsFileChecked (read, unscramble, parse)", [&] { (void)forwarding::ReadForwardsFileChecked(path, &read); });
    step("ParseForwardRecords(J)", [&] { parsed = forwarding::ParseForwardRecords(read); });
    step("CSavedList::Assign", [&] { list.Assign(parsed); });
    std::vector<forwarding::ForwardRecord> signIn;
    std::vector<std::string> elements;
    step("sign-in's one read: file, unscramble, records, elements", [&] {
        (void)forwarding::ReadForwardsFileChecked(path, &read, &signIn, &elements);
    });
    step("CSavedList::Assign with the text's elements", [&] { list.Assign(signIn, std::move(elements)); });
    step("CSavedList::Json (a copy of the shared text)", [&] { read = *list.Json(); });
    step("CSavedList::BoundPorts", [&] { (void)list.BoundPorts(); });
    step("RestoreRecordsAtOnce (no engine, no table)", [&] {
        (void)forwarding::RestoreRecordsAtOnce(
            read, [](const std::vector<forwarding::TextMap>& all) { return std::vector<int>(all.size(), 0); },
            [](const std::vector<forwarding::TextMap>&) {});
    });
    step("WriteForwardRecords (the whole rewrite's serialising)", [&] { (void)forwarding::WriteForwardRecords(parsed); });
    fs::remove_all(folder);
    return 0;
}

int EngineMemory(int n) {
    CBench bench;
    if (!bench.Start()) return 1;
    const uint16_t block = testing::FindFreeBlock(n + 10, 20000, 64000);
    bench.SetRange(block, n + 10);
    bench.SignIn();
    const long before = RssKiB();
    int failures = 0;
    const double ms = bench.EngineStarts(n, block, &failures);
    const long after = RssKiB();
    std::printf("%d relays started directly: %.1f ms, %d failed; RSS %ld -> %ld KiB: %.2f KiB per relay\n", n, ms,
                failures, before, after, double(after - before) / n);
    forwarding::StopAllRelays();
    bench.Stop();
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    RaiseFileLimit();
    if (argc > 1 && std::strcmp(argv[1], "--parts") == 0) return Parts(argc > 2 ? std::atoi(argv[2]) : 4000);
    if (argc > 1 && std::strcmp(argv[1], "--engine-memory") == 0) return EngineMemory(argc > 2 ? std::atoi(argv[2]) : 4000);
    const int n = argc > 1 ? std::atoi(argv[1]) : 4000;
    const int small = argc > 2 ? std::atoi(argv[2]) : 1000;

    CBench bench;
    if (!bench.Start()) return 1;
    const fs::path writes = fs::temp_directory_path() / ("tarvel-restore-bench-writes-" + std::to_string(::getpid()));
    fs::create_directories(writes);
    const auto [keptSmall, rewriteSmall] = WriteCosts(writes, small);
    const auto [keptBig, rewriteBig] = WriteCosts(writes, n);
    fs::remove_all(writes);
    platform::SetProgramFolderForTesting(bench.Folder() + "/");
    // One range for the saved forwards and the requests, one block for the engine reference.
    const int rangeCount = n + kBatch * kBatches * 2 + kSingles * 2 + 50;
    const uint16_t block = testing::FindFreeBlock(rangeCount, 20000, 50000);
    const uint16_t referenceBlock = testing::FindFreeBlock(n + 10, static_cast<uint16_t>(block + rangeCount), 65000);
    bench.SetRange(block, rangeCount);

    bench.SignIn();
    // Requests with nothing saved.
    const auto [singleNone, batchNone] = bench.Requests();

    // Restore of n: the first one measured also gives the memory per bound port.
    bench.SaveRecords(n, block);
    malloc_trim(0);
    const long rssBefore = RssKiB();
    const double restoreBig1 = bench.SignIn();
    const int startedBig = bench.StartedAtRestore();
    const long rssAfter = RssKiB();
    const size_t fileBytes = bench.FileBytes();

    // Requests with n saved (and running).
    const auto [singleSaved, batchSaved] = bench.Requests();

    // Restore of small, and n once more.
    bench.SaveRecords(small, block);
    const double restoreSmall1 = bench.SignIn();
    const int startedSmall = bench.StartedAtRestore();
    bench.SaveRecords(small, block);
    const double restoreSmall2 = bench.SignIn();
    bench.SaveRecords(n, block);
    const double restoreBig2 = bench.SignIn();
    bench.Model()->ClearForwards();

    // Reference: the engine starting n relays directly.
    int failures = 0;
    const double engine = bench.EngineStarts(n, referenceBlock, &failures);
    forwarding::StopAllRelays();

    const double restoreBig = std::min(restoreBig1, restoreBig2), restoreSmall = std::min(restoreSmall1, restoreSmall2);
    std::printf("reference, %d relays started directly through the engine binding: %.1f ms (%d failed)\n", n, engine,
                failures);
    std::printf("restore of %d saved forwards: %.1f / %.1f ms (%d started; file %zu bytes)\n", n, restoreBig1,
                restoreBig2, startedBig, fileBytes);
    std::printf("restore of %d saved forwards: %.1f / %.1f ms (%d started)\n", small, restoreSmall1, restoreSmall2,
                startedSmall);
    std::printf("1-proxy request: %.1f ms with none saved, %.1f ms with %d saved\n", singleNone, singleSaved, n);
    std::printf("%d-batch: %.1f ms with none saved, %.1f ms with %d saved\n", kBatch, batchNone, batchSaved, n);
    std::printf("RSS: %ld KiB before the restore, %ld KiB with %d bound: %.2f KiB per bound port\n", rssBefore,
                rssAfter, startedBig, double(rssAfter - rssBefore) / std::max(startedBig, 1));
    std::printf("one bind's write with %d saved: %.0f us kept enciphered, %.0f us whole rewrite\n", small, keptSmall,
                rewriteSmall);
    std::printf("one bind's write with %d saved: %.0f us kept enciphered, %.0f us whole rewrite\n", n, keptBig,
                rewriteBig);
    std::printf("ratio restore(%d)/engine starts(%d): %.2f (target <= 3)\n", n, n, restoreBig / engine);
    std::printf("ratio restore(%d)/restore(%d): %.2f (target <= 4.5)\n", n, small, restoreBig / restoreSmall);
    std::printf("ratio 1-proxy request with %d saved/none: %.2f (target <= 1.5)\n", n, singleSaved / singleNone);
    std::printf("ratio %d-batch with %d saved/none: %.2f (target <= 1.5)\n", kBatch, n, batchSaved / batchNone);
    std::printf("all answers complete: %s\n", bench.Complete() ? "yes" : "NO");
    bench.Stop();
    return bench.Complete() && failures == 0 && startedBig == n ? 0 : 1;
}
