// The forwarding session driven as the main window drives it, against the real model, the
// simulated service (HTTPS API and its upstream proxies), the relay engine library and the local
// API library, with curl as the local program. Everything listens on 127.0.0.1.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>

#include "core/bind_choice.h"
#include "core/model.h"
#include "forwarding/engine_binding.h"
#include "forwarding/forwarding_model.h"
#include "forwarding/forwarding_session.h"
#include "forwarding/latency_probe.h"
#include "forwarding/port_probe.h"
#include "forwarding/saved_forwards.h"
#include "platform/file_write.h"
#include "platform/paths.h"
#include "platform/port_tables.h"
#include "integration/client_in_process.h"
#include "support/fake_clock.h"
#include "sim_launcher.h"
#include "integration/forwarding/session_driver.h"
#include "support/write_failures.h"

namespace tarvel::forwarding {
// Port-table entries read as text in failure messages.
inline void PrintTo(const PortEntry& e, std::ostream* os) {
    *os << "{" << e.localIp << ", " << e.port << ", " << e.state << ", " << e.bindIp << ", " << e.city << "}";
}
}  // namespace tarvel::forwarding

namespace fs = std::filesystem;
using namespace tarvel;
using forwarding::TextMap;
using tarvel::testing::CQueueView;
using tarvel::testing::Lines;
using tarvel::testing::RunCommand;

// The local API library serves on a thread of its own until the process ends; the leak checker's
// pass at exit stops on that thread (sanitizer builds only), so it is left out here.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace {

constexpr const char* kUserId = "10086";
constexpr const char* kEmail = "demo@tarvel.test";
constexpr const char* kListPath = "/web_v1/user-product/datacenter-isp-ip-list";

class ForwardingWithSim : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = tarvel::testing::MakeProgramFolder("tarvel-fwd-it-");
        sim_ = new sim::CSimProcess;
        std::string error;
        ASSERT_TRUE(tarvel::testing::StartSimForClient(*sim_, &error)) << error;

        view_ = new CQueueView;
        core::ModelOptions options;
        // The local API library with a clock the tests move: a caller's 504 comes when they say.
        options.localApiLibrary = TARVEL_CLOCKED_API_LIBRARY;
        options.whitelistRetry = std::chrono::milliseconds(200);
        model_ = core::CModel::Create("tarvel", options);
        model_->Start();
        answerClock_ = new tarvel::testing::CFakeClock;
        {
            void* library = ::dlopen(TARVEL_CLOCKED_API_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
            ASSERT_NE(library, nullptr) << "the model did not load " << TARVEL_CLOCKED_API_LIBRARY;
            using SetClock = void (*)(const common::IClock*);
            auto setClock = reinterpret_cast<SetClock>(::dlsym(library, "TarvelSetAnswerClock"));
            ASSERT_NE(setClock, nullptr);
            setClock(answerClock_);
        }
        core::CController::Instance()->SetModel(model_);
        model_->SetLoginView(view_);
        model_->SetMainView(view_);
        adapter_ = new forwarding::CModelForwarding<core::CModel>(model_);
        // The local API library starts serving on a thread of its own: callers come after it listens.
        ASSERT_TRUE(tarvel::testing::WaitUntilListening(static_cast<uint16_t>(std::stoi(model_->LocalApiPort()))))
            << "the local API never listened on port " << model_->LocalApiPort();
    }

    static void TearDownTestSuite() {
        sim_->Stop();
        fs::remove_all(folder_);
    }

    void SetUp() override {
        ASSERT_TRUE(model_);
        ASSERT_EQ(sim_->Control("POST", "/control/reset"), 200);
        view_->Clear();
        // Each test binds in a block of ports of its own that nothing else uses.
        block_ = tarvel::testing::FindFreeBlock(20);
        model_->SetPortRange(block_, 20);
        // Forget the forwards of the test before and rebuild the table on this test's range.
        model_->ClearForwards();
        view_->Clear();
        session_ = std::make_unique<forwarding::CForwardingSession>(*adapter_, Callbacks());
        SignIn();
    }

    forwarding::SessionCallbacks Callbacks() {
        forwarding::SessionCallbacks callbacks;
        callbacks.selectedProxyRecord = [this] { return selectedRecord_; };
        callbacks.showRemainingIps = [this](const std::string& text) { shownRemaining_ = text; };
        callbacks.refreshTodayList = [this] { ++todayListRefreshes_; };
        return callbacks;
    }

    // Hands every notification that arrives to the session until `until` returns true (checked
    // after each one and on every quiet 50 ms) or the time runs out.
    bool Pump(const std::function<bool(int)>& until, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto code = view_->Pop(std::chrono::milliseconds(50));
            if (code) {
                seen_.push_back(*code);
                if (*code < 1000) {
                    // The outcome that came with the code, as a face's flow takes it.
                    const auto main = static_cast<vocabulary::MainNotify>(*code);
                    const auto outcome = model_->TakeOutcome(main);
                    if (main == vocabulary::MainNotify::kLocalApiListOk) {
                        if (outcome && outcome->batch) session_->BindApiBatch(*outcome->batch);
                    } else {
                        session_->OnMainNotify(main);
                    }
                    if (outcome && main == vocabulary::MainNotify::kNotice) notices_.push_back(outcome->notice);
                    if (outcome && main == vocabulary::MainNotify::kForwardsRestored) restored_ = outcome->restored;
                } else {
                    model_->TakeOutcome(static_cast<vocabulary::LoginNotify>(*code - 1000));
                }
            }
            if (until(code.value_or(-1))) return true;
        }
        return false;
    }
    bool PumpUntilCode(int wanted) {
        return Pump([wanted](int code) { return code == wanted; });
    }
    // The code arrived already (while another pump ran) or arrives now.
    bool SeenOrPump(int wanted) {
        return std::find(seen_.begin(), seen_.end(), wanted) != seen_.end() || PumpUntilCode(wanted);
    }
    template <class T>
    T PumpUntilReady(std::future<T>& future) {
        Pump([&](int) { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
             std::chrono::seconds(90));
        return future.get();
    }

    // A sign-in whose whitelist request the test shapes itself.
    void SignInOnly() {
        // The last sign-in's operation may still be finishing after its notification.
        ASSERT_TRUE(Pump([](int) { return !model_->SigningIn(); })) << "the last sign-in never ended";
        model_->Login({{"email", kEmail}, {"password", "demo1234"}, {"type", "1"}}, {{"bPass", "0"}});
        ASSERT_TRUE(PumpUntilCode(1000)) << "no sign-in";
        session_->OnSignedIn();
    }
    void SignIn() {
        SignInOnly();
        ASSERT_TRUE(PumpUntilCode(vocabulary::Number(vocabulary::MainNotify::kWhitelistListOk)));
        ASSERT_TRUE(session_->HasProxyCredentials());
    }

    // Writes records as the account's saved forwards, signs in again and returns what the restore
    // made of each.
    std::vector<forwarding::RestoreOutcome> RestoreAtSignIn(const std::vector<forwarding::ForwardRecord>& records) {
        const std::string path = folder_.string() + "/" + forwarding::ForwardsFileName(kUserId);
        EXPECT_TRUE(forwarding::WriteForwardsFile(path, forwarding::WriteForwardRecords(records)));
        seen_.clear();
        SignIn();
        EXPECT_TRUE(SeenOrPump(vocabulary::Number(core::MainNotify::kForwardsRestored)));
        return restored_;
    }

    static int Remaining() {
        std::string body;
        sim_->Control("GET", "/control/state", {}, &body);
        Json::Value state;
        std::istringstream(body) >> state;
        return state["remaining"][kEmail].asInt();
    }
    // Requests the service has read and not yet answered.
    static int InFlight() {
        std::string body;
        sim_->Control("GET", "/control/state", {}, &body);
        Json::Value state;
        std::istringstream(body) >> state;
        return state["in_flight"].asInt();
    }
    static int ListRequestsSeen() {
        std::string body;
        sim_->Control("GET", "/control/state", {}, &body);
        Json::Value state;
        std::istringstream(body) >> state;
        int n = 0;
        for (const auto& r : state["requests"]) n += r["path"].asString() == kListPath;
        return n;
    }

    static std::string ApiUrl(const std::string& query) {
        return "http://127.0.0.1:" + model_->LocalApiPort() + "/api/get_ip_list?" + query;
    }
    static std::string Curl(const std::string& args, int seconds = 90) {
        return RunCommand("curl -s --max-time " + std::to_string(seconds) + " " + args + " 2>/dev/null");
    }
    std::future<std::string> CurlAsync(const std::string& args) {
        return std::async(std::launch::async, [args] { return Curl(args); });
    }
    // Fetches the origin page through a local relay address, as SOCKS5 and as HTTP proxy.
    static void ExpectRelayCarries(const std::string& listen) {
        const std::string origin = "http://" + sim_->Origin() + "/";
        EXPECT_EQ(Curl("-x socks5h://" + listen + " " + origin, 20), "tarvel-sim origin page\n") << listen;
        EXPECT_EQ(Curl("-x http://" + listen + " " + origin, 20), "tarvel-sim origin page\n") << listen;
    }
    // curl's output with "-w '\n%{http_code}'": the body and the status.
    static std::pair<std::string, std::string> BodyAndStatus(const std::string& text) {
        const size_t cut = text.rfind('\n');
        if (cut == std::string::npos) return {text, ""};
        return {text.substr(0, cut), text.substr(cut + 1)};
    }
    static std::vector<forwarding::ForwardRecord> SavedRecords() {
        return forwarding::ParseForwardRecords(
            forwarding::ReadForwardsFile(folder_.string() + "/" + forwarding::ForwardsFileName(kUserId)));
    }
    // The entry of port in a fresh snapshot of the table (a copy: the snapshot is a temporary).
    static std::optional<forwarding::PortEntry> Entry(const std::vector<forwarding::PortEntry>& table,
                                                      const std::string& port) {
        for (const auto& e : table) {
            if (e.port == port) return e;
        }
        return std::nullopt;
    }

    static inline fs::path folder_;
    static inline sim::CSimProcess* sim_ = nullptr;
    static inline tarvel::testing::CFakeClock* answerClock_ = nullptr;  // the local API's answer wait
    static inline CQueueView* view_ = nullptr;
    // The notices and the last restore's outcomes that came with their notifications.
    std::vector<std::string> notices_;
    std::vector<forwarding::RestoreOutcome> restored_;
    static inline std::shared_ptr<core::CModel> model_;
    static inline forwarding::CModelForwarding<core::CModel>* adapter_ = nullptr;

    std::unique_ptr<forwarding::CForwardingSession> session_;
    uint16_t block_ = 0;
    std::string selectedRecord_;
    std::string shownRemaining_;
    int todayListRefreshes_ = 0;
    std::vector<int> seen_;
};

}  // namespace

TEST_F(ForwardingWithSim, LocalApiBindsRelaysOnConsecutivePortsAndAnswersTheCaller) {
    const int before = Remaining();
    const size_t savedBefore = SavedRecords().size();
    auto answer = CurlAsync("'" + ApiUrl("num=3&code=US&type=txt") + "'");
    const std::string text = PumpUntilReady(answer);

    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) expected.push_back("127.0.0.1:" + std::to_string(block_ + i));
    ASSERT_EQ(Lines(text), expected) << text;
    for (const auto& listen : expected) ExpectRelayCarries(listen);
    EXPECT_EQ(Remaining(), before - 3);

    // Saved newest first, with the account's proxy credentials; the table shows the relays.
    const auto saved = SavedRecords();
    ASSERT_EQ(saved.size(), savedBefore + 3);
    for (int i = 0; i < 3; ++i) {
        const auto& record = saved[static_cast<size_t>(2 - i)];
        EXPECT_EQ(record.at("listenPort"), std::to_string(block_ + i));
        EXPECT_EQ(record.at("listenAddr"), "127.0.0.1");
        EXPECT_EQ(record.at("username"), session_->ProxyUser());
        EXPECT_EQ(record.at("country_code"), "US");
        const auto entry = Entry(model_->SnapshotPortTable(), std::to_string(block_ + i));
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->state, "Used");
        EXPECT_EQ(entry->bindIp, record.at("ip"));
        EXPECT_EQ(entry->city, record.at("country_name_en"));
    }
    EXPECT_EQ(Lines(model_->BoundPortsText()).at(0), "127.0.0.1:" + std::to_string(block_ + 2) + "\r");

    // The same in JSON: the next free ports of the range.
    auto json = CurlAsync("'" + ApiUrl("num=2") + "'");
    Json::Value root;
    std::istringstream(PumpUntilReady(json)) >> root;
    ASSERT_EQ(root["data"].size(), 2u);
    for (Json::ArrayIndex i = 0; i < 2; ++i) {
        const std::string listen = root["data"][i]["listenAddr"].asString();
        EXPECT_EQ(listen, "127.0.0.1:" + std::to_string(block_ + 3 + i));
        ExpectRelayCarries(listen);
    }
    EXPECT_EQ(Remaining(), before - 5);
}

// Per-port control against real relays: the live state follows a download, a latency test
// reaches the proxy (or says why not), and releasing one port stops it and forgets it.
TEST_F(ForwardingWithSim, PortControlShowsTrafficTestsLatencyAndReleasesOnePort) {
    auto answer = CurlAsync("'" + ApiUrl("num=2&type=txt") + "'");
    const auto bound = Lines(PumpUntilReady(answer));
    ASSERT_EQ(bound.size(), 2u);
    const std::string kept = std::to_string(block_), released = std::to_string(block_ + 1);
    const std::string status = "http://127.0.0.1:" + model_->LocalApiPort() + "/api/status";
    auto statusOf = [&](const std::string& port) {
        Json::Value root;
        std::istringstream(Curl("'" + status + "'", 10)) >> root;
        for (const auto& p : root["data"]) {
            if (std::to_string(p["listenPort"].asInt()) == port) return p;
        }
        return Json::Value();
    };
    Json::Value before = statusOf(kept);
    ASSERT_TRUE(before.isObject()) << Curl("'" + status + "'", 10);
    EXPECT_EQ(before["state"].asString(), "listening");
    EXPECT_TRUE(before["latencyMs"].isNull());
    EXPECT_TRUE(before["bytesDown"].isUInt64());

    // 1 MiB through the port shows in the live state within a second.
    const uint64_t mib = 1 << 20;
    EXPECT_EQ(Curl("-o /dev/null -w '%{size_download}' -x socks5h://127.0.0.1:" + kept + " 'http://" + sim_->Origin() +
                       "/bytes?n=" + std::to_string(mib) + "'",
                   30),
              std::to_string(mib));
    Json::Value after;
    for (int i = 0; i < 20 && (after = statusOf(kept))["bytesDown"].asUInt64() < before["bytesDown"].asUInt64() + mib; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(after["bytesDown"].asUInt64(), before["bytesDown"].asUInt64() + mib);
    EXPECT_GT(after["bytesUp"].asUInt64(), before["bytesUp"].asUInt64());
    EXPECT_EQ(after["connections"].asUInt64(), before["connections"].asUInt64() + 1);

    // Latency of the live proxy is a number; of a proxy that is gone, an error.
    auto& control = model_->PortControl();
    const auto live = control.TestLatency(kept);
    ASSERT_TRUE(live.has_value());
    EXPECT_TRUE(live->ok) << live->error;
    EXPECT_TRUE(statusOf(kept)["latencyMs"].isInt());
    const TextMap proxy = forwarding::EngineFor(kept)->Params();
    EXPECT_EQ(forwarding::MeasureLatency(proxy.at("ip"), proxy.at("port"), proxy.at("username"), "not-it").error,
              "proxy refused the credentials");
    const std::string dead = std::to_string(tarvel::testing::FindFreeBlock(1, 61000, 65000));
    ASSERT_EQ(forwarding::EngineFor(released)->StartRelay({{"port", dead}}), 0);  // points the relay at nothing
    const auto gone = control.TestLatency(released);
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->ok);
    EXPECT_EQ(gone->error, "proxy unreachable");
    EXPECT_EQ(statusOf(released)["lastError"].asString(), "proxy unreachable");
    EXPECT_FALSE(control.TestLatency(std::to_string(block_ + 5)).has_value());  // not bound

    // Release one port: the relay stops, the saved forwards no longer hold it, the table frees it.
    const std::string release = "http://127.0.0.1:" + model_->LocalApiPort() + "/api/release?port=";
    Json::Value releasedAnswer;
    std::istringstream(Curl("'" + release + released + "'", 10)) >> releasedAnswer;
    EXPECT_EQ(releasedAnswer["released"].asInt(), block_ + 1);
    // curl's "could not connect": nothing listens there any more.
    EXPECT_EQ(RunCommand("curl -s -o /dev/null --max-time 5 http://127.0.0.1:" + released + "/ ; echo $?"), "7\n");
    std::set<std::string> savedPorts;
    for (const auto& record : SavedRecords()) savedPorts.insert(record.at("listenPort"));
    EXPECT_EQ(savedPorts.count(released), 0u);
    EXPECT_EQ(savedPorts.count(kept), 1u);
    EXPECT_EQ(Entry(model_->SnapshotPortTable(), released)->state, "Free");
    EXPECT_EQ(Lines(model_->BoundPortsText()).size(), savedPorts.size());
    EXPECT_TRUE(statusOf(released).isNull());
    ExpectRelayCarries("127.0.0.1:" + kept);

    // A port that is not bound (any more), and a port that is not a number.
    const std::string code = "-o /dev/null -w '%{http_code}' ";
    EXPECT_EQ(Curl(code + "'" + release + released + "'", 10), "404");
    EXPECT_EQ(Curl(code + "'" + release + "x1'", 10), "400");
    EXPECT_EQ(Curl(code + "-H 'Sec-Fetch-Site: cross-site' '" + status + "'", 10), "403");
}

// How often a file of the folder was put in place (a write of the saved forwards renames a new
// file over the old one), seen through inotify from the moment of construction.
class CRenameWatch {
public:
    CRenameWatch(const fs::path& folder, std::string name) : name_(std::move(name)) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~CRenameWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Writes of the file so far; -1 when inotify is not available.
    int Writes() {
        if (fd_ < 0) return -1;
        alignas(inotify_event) char buffer[16384];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if (event->len > 0 && name_ == event->name) ++writes_;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return writes_;
    }

private:
    int fd_ = -1;
    std::string name_;
    int writes_ = 0;
};

// A release whose saved record cannot be removed (the file write fails): the relay stops all the
// same, /api/release answers 500 with the reason, a notice tells the user, and the old file with
// the record stays (so the forward comes back at the next sign-in, as the notice says). Forgetting
// all the forwards when the file cannot be removed is told the same way.
TEST_F(ForwardingWithSim, ReleasesAndForgettingThatCannotWriteAreReported) {
    auto answer = CurlAsync("'" + ApiUrl("num=1&type=txt") + "'");
    const auto bound = Lines(PumpUntilReady(answer));
    ASSERT_EQ(bound.size(), 1u);
    const std::string port = bound[0].substr(bound[0].find(':') + 1);
    const std::string path = folder_.string() + "/" + forwarding::ForwardsFileName(kUserId);
    const std::string before = tarvel::testing::FileBytes(path);
    notices_.clear();
    std::string reply;
    {
        platform::CFailFileWriteAt failure(1, EACCES);  // the new file cannot be created
        reply = Curl("-w '\n%{http_code}' 'http://127.0.0.1:" + model_->LocalApiPort() + "/api/release?port=" + port +
                     "'", 10);
        EXPECT_TRUE(failure.Fired());
    }
    const auto [body, status] = BodyAndStatus(reply);
    EXPECT_EQ(status, "500") << body;
    EXPECT_NE(body.find("its saved forward could not be removed"), std::string::npos) << body;
    EXPECT_EQ(RunCommand("curl -s -o /dev/null --max-time 5 http://" + bound[0] + "/ ; echo $?"), "7\n")
        << "the relay still listens";
    EXPECT_EQ(tarvel::testing::FileBytes(path), before);
    ASSERT_TRUE(Pump([&](int) { return !notices_.empty(); }));
    EXPECT_NE(notices_[0].find("port " + port + " was released, but its saved forward could not be removed"),
              std::string::npos)
        << notices_[0];

    // Free all with a file that cannot be removed: the relays stop, and the user hears of it.
    answer = CurlAsync("'" + ApiUrl("num=1&type=txt") + "'");
    ASSERT_EQ(Lines(PumpUntilReady(answer)).size(), 1u);
    notices_.clear();
    // A name that neither unlink nor the rename aside can take away, even for root: a folder in
    // its place, and a "tmp" that the rename may not replace.
    fs::remove(path);
    fs::create_directories(path + "/kept");
    std::ofstream(folder_ / "tmp") << "in the way";
    model_->ClearForwards();
    ASSERT_TRUE(Pump([&](int) { return !notices_.empty(); }));
    EXPECT_NE(notices_[0].find("the saved forwards could not be forgotten"), std::string::npos) << notices_[0];
    EXPECT_TRUE(fs::exists(path + "/kept"));
    fs::remove_all(path);
    fs::remove(folder_ / "tmp");
}

TEST_F(ForwardingWithSim, ABatchLooksOnceSkipsPortsOfOtherProgramsAndWritesTheFileOnce) {
    // Other programs hold two ports of the range, one over TCP, one over UDP only.
    tarvel::testing::CHeldSocket tcp(SOCK_STREAM, static_cast<uint16_t>(block_ + 1));
    tarvel::testing::CHeldSocket udp(SOCK_DGRAM, static_cast<uint16_t>(block_ + 3));
    ASSERT_TRUE(tcp.Ok() && udp.Ok());
    const size_t savedBefore = SavedRecords().size();
    CRenameWatch watch(folder_, forwarding::ForwardsFileName(kUserId));
    const uint64_t looksBefore = platform::PortTableLooks();
    const int refreshesBefore = todayListRefreshes_;

    auto answer = CurlAsync("'" + ApiUrl("num=6&type=txt") + "'");
    const std::string text = PumpUntilReady(answer);
    std::vector<std::string> expected;
    for (int offset : {0, 2, 4, 5, 6, 7}) expected.push_back("127.0.0.1:" + std::to_string(block_ + offset));
    ASSERT_EQ(Lines(text), expected) << text;

    // One look to see that the range has room before the service is asked, one to choose the
    // ports, one to record them in the table; one write of the file.
    EXPECT_EQ(platform::PortTableLooks() - looksBefore, 3u);
    const int writes = watch.Writes();
    if (writes >= 0) {
        EXPECT_EQ(writes, 1);
    }
    EXPECT_EQ(todayListRefreshes_ - refreshesBefore, 1);

    const auto saved = SavedRecords();
    ASSERT_EQ(saved.size(), savedBefore + 6);
    const auto table = model_->SnapshotPortTable();
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string port = expected[i].substr(expected[i].find(':') + 1);
        EXPECT_EQ(saved[expected.size() - 1 - i].at("listenPort"), port);  // newest first
        const auto entry = Entry(table, port);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->state, "Used");
        EXPECT_EQ(entry->bindIp, saved[expected.size() - 1 - i].at("ip"));
    }
    EXPECT_EQ(Entry(table, std::to_string(block_ + 1))->bindIp, "");
    EXPECT_EQ(Entry(table, std::to_string(block_ + 3))->bindIp, "");
    ExpectRelayCarries(expected.back());
}

TEST_F(ForwardingWithSim, ServiceFailuresAndRefusedRequestsSpendNothing) {
    const int before = Remaining();
    ASSERT_EQ(sim_->Control("POST", "/control/next", R"({"path":")" + std::string(kListPath) + R"(","code":"156"})"), 200);
    auto refused = CurlAsync("'" + ApiUrl("num=3&code=US") + "'");
    const std::string text = PumpUntilReady(refused);
    EXPECT_NE(text.find("156"), std::string::npos) << text;
    EXPECT_EQ(Remaining(), before);

    // A service that closes the connection: the caller gets a JSON error that says so.
    ASSERT_EQ(sim_->Control("POST", "/control/next", R"({"path":")" + std::string(kListPath) + R"(","drop":true})"), 200);
    auto dropped = CurlAsync("-w '\\n%{http_code}' '" + ApiUrl("num=2&code=US") + "'");
    const auto [failure, failureStatus] = BodyAndStatus(PumpUntilReady(dropped));
    EXPECT_EQ(failureStatus, "502");
    EXPECT_NE(failure.find("\"error\" : \"the service could not be reached\""), std::string::npos) << failure;
    EXPECT_EQ(failure.find("url="), std::string::npos) << failure;
    EXPECT_EQ(failure.find("access_token"), std::string::npos) << failure;
    EXPECT_EQ(Remaining(), before);

    const int listsBefore = ListRequestsSeen();
    const std::string status = "-o /dev/null -w '%{http_code}' ";
    EXPECT_EQ(Curl(status + "-H 'Host: evil.example' '" + ApiUrl("num=1") + "'"), "403");
    EXPECT_EQ(Curl(status + "-H 'Sec-Fetch-Site: cross-site' '" + ApiUrl("num=1") + "'"), "403");
    // Browsers without Sec-Fetch-Site still name the page that asked.
    EXPECT_EQ(Curl(status + "-H 'Origin: http://shop.example' '" + ApiUrl("num=1") + "'"), "403");
    EXPECT_EQ(Curl(status + "-H 'Referer: http://shop.example/cart' '" + ApiUrl("num=1") + "'"), "403");
    // A NUL in a parameter is refused at once, and the next caller is served at once.
    EXPECT_EQ(Curl(status + "'" + ApiUrl("num=1&code=U%00S") + "'", 5), "400");
    EXPECT_EQ(Curl(status + "'" + ApiUrl("num=201") + "'"), "400");
    EXPECT_EQ(Curl(status + "'http://127.0.0.1:" + model_->LocalApiPort() + "/other'"), "404");
    EXPECT_EQ(ListRequestsSeen(), listsBefore);
    EXPECT_EQ(Remaining(), before);
    auto next = CurlAsync("--max-time 5 '" + ApiUrl("num=1&code=US&type=txt") + "'");
    EXPECT_EQ(Lines(PumpUntilReady(next)).size(), 1u);
}

TEST_F(ForwardingWithSim, TwoProgramsAtOnceEachGetTheirOwnPorts) {
    const int before = Remaining();
    auto first = CurlAsync("'" + ApiUrl("num=2&code=US&type=txt") + "'");
    auto second = CurlAsync("'" + ApiUrl("num=1&code=GB&type=txt") + "'");
    auto both = std::async(std::launch::async, [&] { return std::make_pair(first.get(), second.get()); });
    const auto [a, b] = PumpUntilReady(both);
    const auto linesA = Lines(a), linesB = Lines(b);
    ASSERT_EQ(linesA.size(), 2u) << a;
    ASSERT_EQ(linesB.size(), 1u) << b;
    std::set<std::string> all(linesA.begin(), linesA.end());
    all.insert(linesB.begin(), linesB.end());
    EXPECT_EQ(all.size(), 3u);
    for (const auto& listen : all) ExpectRelayCarries(listen);
    EXPECT_EQ(Remaining(), before - 3);
}

TEST_F(ForwardingWithSim, ConnectBindsTheSelectedProxyOnTheFirstFreePort) {
    model_->Request(vocabulary::RequestKind::kDatacenterList,
                    {{"status", "1"}, {"country_code", ""}, {"product_type", "25"}, {"size", "0"}, {"ip", ""}});
    ASSERT_TRUE(PumpUntilCode(31));
    const auto list = forwarding::ParseNestedForwardRecords(model_->GetValue(vocabulary::RequestKind::kDatacenterList, vocabulary::ValueMode::kWholeText, ""));
    ASSERT_FALSE(list.empty());
    selectedRecord_ = forwarding::OneRecordJson(list.front());

    // Two ports of the range are taken by other programs.
    tarvel::testing::CHeldSocket a(SOCK_STREAM, block_), b(SOCK_STREAM, static_cast<uint16_t>(block_ + 1));
    ASSERT_TRUE(a.Ok() && b.Ok());
    const std::string menu = session_->OpenBindMenu();
    EXPECT_EQ(menu, "Forword 30000-30019");
    const auto rows = session_->PortMenuRows();
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows[0], std::to_string(block_) + "(已用)");
    EXPECT_EQ(rows[2], std::to_string(block_ + 2) + "(空闲)");

    session_->ConnectSelected(false);
    const std::string port = std::to_string(block_ + 2);
    EXPECT_EQ(session_->ChosenPort(), port);
    ExpectRelayCarries("127.0.0.1:" + port);
    const auto saved = SavedRecords();
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.front().at("listenPort"), port);
    EXPECT_EQ(saved.front().at("ip"), list.front().at("ip"));
    const auto entry = Entry(model_->SnapshotPortTable(), port);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(*entry, (forwarding::PortEntry{"127.0.0.1", port, "Used", list.front().at("ip"),
                                             list.front().at("country_name_en")}));
    EXPECT_GT(todayListRefreshes_, 0);

    // Another proxy on a port from the list that another program holds: the engine cannot listen
    // there, so nothing is saved, the table is not touched, and the proxy stays bindable.
    ASSERT_GE(list.size(), 2u);
    selectedRecord_ = forwarding::OneRecordJson(list[1]);
    const size_t savedBefore = SavedRecords().size();
    session_->ChoosePortFromList(0);
    EXPECT_EQ(SavedRecords().size(), savedBefore);
    EXPECT_EQ(SavedRecords().front().at("listenPort"), port);
    EXPECT_EQ(Entry(model_->SnapshotPortTable(), std::to_string(block_))->bindIp, "");
    EXPECT_EQ(core::ChooseBind(list[1], SavedRecords(), false, [] { return std::nullopt; }).kind,
              core::BindChoice::Kind::kBind);

    // No free port left in the range: "Connect" is refused before anything is saved.
    std::vector<std::unique_ptr<tarvel::testing::CHeldSocket>> rest;
    for (int i = 3; i < 20; ++i) rest.push_back(std::make_unique<tarvel::testing::CHeldSocket>(SOCK_STREAM, block_ + i));
    session_->ConnectSelected(false);
    EXPECT_EQ(session_->ChosenPort(), "");
    EXPECT_EQ(SavedRecords().size(), savedBefore);
    EXPECT_EQ(core::ChooseBind(list[1], SavedRecords(), false, [] { return std::nullopt; }).kind,
              core::BindChoice::Kind::kBind);
}

TEST_F(ForwardingWithSim, SavedForwardsStartAgainAtTheNextSignInAndClearingForgetsThem) {
    // Records of an earlier run, on ports where nothing listens yet.
    const std::string upstream = sim_->Socks5();
    std::vector<forwarding::ForwardRecord> records;
    for (int i = 0; i < 3; ++i) {
        records.push_back({{"ip", upstream.substr(0, upstream.find(':'))},
                           {"port", upstream.substr(upstream.find(':') + 1)},
                           {"listenAddr", "127.0.0.1"},
                           {"listenPort", std::to_string(block_ + 10 + i)},
                           {"username", "tarvel-demo"},
                           {"password", "px-demo-5521"},
                           {"country_name_en", "Japan"}});
    }
    const std::string path = folder_.string() + "/" + forwarding::ForwardsFileName(kUserId);
    ASSERT_TRUE(forwarding::WriteForwardsFile(path, forwarding::WriteForwardRecords(records)));

    SignIn();  // the next sign-in restarts them on the model's restore thread
    const auto started = [&] {
        for (int i = 0; i < 3; ++i) {
            const auto e = Entry(model_->SnapshotPortTable(), std::to_string(block_ + 10 + i));
            if (!e || e->state != "Used" || e->bindIp.empty()) return false;
        }
        return true;
    };
    ASSERT_TRUE(Pump([&](int) { return started(); }));
    for (int i = 0; i < 3; ++i) {
        const auto e = Entry(model_->SnapshotPortTable(), std::to_string(block_ + 10 + i));
        EXPECT_EQ(*e, (forwarding::PortEntry{"127.0.0.1", std::to_string(block_ + 10 + i), "Used",
                                             records[0].at("ip"), "Japan"}));
        ExpectRelayCarries("127.0.0.1:" + std::to_string(block_ + 10 + i));
    }
    EXPECT_EQ(forwarding::ParseForwardRecords(model_->GetValue(vocabulary::RequestKind::kForwards, vocabulary::ValueMode::kWholeText, "")), records);

    // Clearing ("Free all") forgets the file and the list and stops the relays: their ports are
    // free at once, the rebuilt table says so, and nothing answers there any more.
    const int refreshes = todayListRefreshes_;
    model_->ClearForwards();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(model_->GetValue(vocabulary::RequestKind::kForwards, vocabulary::ValueMode::kWholeText, ""), "");
    EXPECT_EQ(model_->BoundPortsText(), "");
    ASSERT_TRUE(PumpUntilCode(vocabulary::Number(vocabulary::MainNotify::kPortTableChanged)));
    EXPECT_GT(todayListRefreshes_, refreshes);
    for (int i = 0; i < 3; ++i) {
        const std::string port = std::to_string(block_ + 10 + i);
        // The table says what the system says of the port: a connection the relay closed first
        // leaves it in TIME_WAIT for a while, and every socket state counts as used.
        const uint16_t number = static_cast<uint16_t>(block_ + 10 + i);
        const bool systemFree = forwarding::ScanPorts(number, static_cast<uint16_t>(number + 1)).at(number);
        EXPECT_EQ(*Entry(model_->SnapshotPortTable(), port),
                  (forwarding::PortEntry{"127.0.0.1", port, systemFree ? "Free" : "Used", "", ""}));
        EXPECT_FALSE(tarvel::testing::WaitUntilListening(static_cast<uint16_t>(block_ + 10 + i), std::chrono::milliseconds(0)))
            << "port " << port << " still accepts connections";
    }

    // Without a file, clearing still empties the list, rebuilds the table and tells the view.
    model_->ClearForwards();
    ASSERT_TRUE(PumpUntilCode(vocabulary::Number(vocabulary::MainNotify::kPortTableChanged)));
    EXPECT_FALSE(fs::exists(folder_ / "tmp"));
}

// Two saved records for one port (the newer first in the file) and one for a port another
// program holds: only the newer record is started, the older one is reported as replaced, and the
// held port is named with its reason. The outcome comes from the relay start itself.
TEST_F(ForwardingWithSim, RestoreStartsTheNewestRecordOfAPortAndNamesAHeldPort) {
    const std::string upstream = sim_->Socks5();
    const std::string upstreamIp = upstream.substr(0, upstream.find(':'));
    const std::string upstreamPort = upstream.substr(upstream.find(':') + 1);
    const std::string shared = std::to_string(block_ + 5), held = std::to_string(block_ + 6);
    auto record = [](const std::string& ip, const std::string& port, const std::string& listenPort) {
        return forwarding::ForwardRecord{{"ip", ip},          {"port", port},         {"listenAddr", "127.0.0.1"},
                                         {"listenPort", listenPort}, {"username", "tarvel-demo"},
                                         {"password", "px-demo-5521"}, {"country_name_en", "Japan"}};
    };
    const std::vector<forwarding::ForwardRecord> records = {
        record(upstreamIp, upstreamPort, shared),  // newest
        record(upstreamIp, upstreamPort, held),
        record("127.0.0.1", "9", shared),          // older record of the same port: a dead proxy
    };
    tarvel::testing::CHeldSocket other(SOCK_STREAM, static_cast<uint16_t>(block_ + 6));
    ASSERT_TRUE(other.Ok());
    const std::string path = folder_.string() + "/" + forwarding::ForwardsFileName(kUserId);
    ASSERT_TRUE(forwarding::WriteForwardsFile(path, forwarding::WriteForwardRecords(records)));

    view_->Clear();
    seen_.clear();
    SignIn();
    ASSERT_TRUE(SeenOrPump(vocabulary::Number(core::MainNotify::kForwardsRestored)));
    using State = forwarding::RestoreOutcome::State;
    const auto outcomes = restored_;
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].state, State::kStarted);
    EXPECT_EQ(outcomes[0].Listen(), "127.0.0.1:" + shared);
    EXPECT_EQ(outcomes[1].state, State::kNotStarted);
    EXPECT_EQ(outcomes[1].Listen(), "127.0.0.1:" + held);
    EXPECT_EQ(forwarding::RelayFailureText(outcomes[1].result), "the port is in use by another program");
    EXPECT_EQ(outcomes[2].state, State::kReplaced);
    EXPECT_EQ(outcomes[2].port, "9");
    // The newer proxy serves the port (the dead one would fail every connection).
    ExpectRelayCarries("127.0.0.1:" + shared);
    EXPECT_EQ(Entry(model_->SnapshotPortTable(), shared)->bindIp, upstreamIp);
    EXPECT_EQ(Entry(model_->SnapshotPortTable(), held)->bindIp, "");
}

// Thousands of saved forwards at sign-in, as automation users keep them: older records of some
// ports after their newer ones, and ports other programs hold. Every port gets its newest record's
// relay, the older records are reported replaced, the held ports are named with their reason, and
// the table shows every started relay; one notification tells that the restore ended.
TEST_F(ForwardingWithSim, ThousandsOfSavedForwardsRestoreNewestPerPortAndNameHeldPorts) {
    constexpr int kRecords = 4000, kOlder = 12, kHeld = 6;
    constexpr int kPorts = kRecords - kOlder;
    const uint16_t first = tarvel::testing::FindFreeBlock(kPorts, 12000, 21000);
    model_->SetPortRange(first, kPorts);
    model_->ClearForwards();  // the table is rebuilt on this range
    const std::string upstream = sim_->Socks5();
    const std::string upstreamIp = upstream.substr(0, upstream.find(':'));
    const std::string upstreamPort = upstream.substr(upstream.find(':') + 1);
    auto record = [](const std::string& ip, const std::string& port, int listenPort) {
        return forwarding::ForwardRecord{{"ip", ip},
                                         {"port", port},
                                         {"listenAddr", "127.0.0.1"},
                                         {"listenPort", std::to_string(listenPort)},
                                         {"username", "tarvel-demo"},
                                         {"password", "px-demo-5521"},
                                         {"country_name_en", "Japan"},
                                         {"country_code", "JP"},
                                         {"key", "k"}};
    };
    // Newest first: one record per port, then older records (a dead proxy) of every 300th port.
    std::vector<forwarding::ForwardRecord> records;
    for (int i = 0; i < kPorts; ++i) records.push_back(record(upstreamIp, upstreamPort, first + i));
    for (int i = 0; i < kOlder; ++i) records.push_back(record("127.0.0.1", "9", first + i * 300));
    std::vector<std::unique_ptr<tarvel::testing::CHeldSocket>> held;
    std::set<std::string> heldPorts;
    for (int i = 0; i < kHeld; ++i) {
        const int port = first + 150 + i * 500;
        held.push_back(std::make_unique<tarvel::testing::CHeldSocket>(SOCK_STREAM, static_cast<uint16_t>(port)));
        ASSERT_TRUE(held.back()->Ok());
        heldPorts.insert(std::to_string(port));
    }
    const std::string path = folder_.string() + "/" + forwarding::ForwardsFileName(kUserId);
    ASSERT_TRUE(forwarding::WriteForwardsFile(path, forwarding::WriteForwardRecords(records)));

    view_->Clear();
    seen_.clear();
    SignIn();
    ASSERT_TRUE(SeenOrPump(vocabulary::Number(core::MainNotify::kForwardsRestored)));
    EXPECT_EQ(std::count(seen_.begin(), seen_.end(), vocabulary::Number(core::MainNotify::kForwardsRestored)), 1);

    using State = forwarding::RestoreOutcome::State;
    const auto outcomes = restored_;
    ASSERT_EQ(outcomes.size(), static_cast<size_t>(kRecords));
    std::set<std::string> notStarted;
    int started = 0, replaced = 0;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const auto& outcome = outcomes[i];
        EXPECT_EQ(outcome.listenPort, records[i].at("listenPort"));
        if (outcome.state == State::kStarted) ++started;
        if (outcome.state == State::kReplaced) {
            ++replaced;
            EXPECT_EQ(outcome.port, "9") << "only the older records are replaced";
        }
        if (outcome.state == State::kNotStarted) {
            notStarted.insert(outcome.listenPort);
            EXPECT_EQ(forwarding::RelayFailureText(outcome.result), "the port is in use by another program");
        }
    }
    EXPECT_EQ(started, kPorts - kHeld);
    EXPECT_EQ(replaced, kOlder);
    EXPECT_EQ(notStarted, heldPorts);

    // One snapshot: every port is in the table, started ones with their proxy, held ones without.
    const auto table = model_->SnapshotPortTable();
    ASSERT_EQ(table.size(), static_cast<size_t>(kPorts));
    int shownUsed = 0;
    for (const auto& e : table) {
        if (heldPorts.count(e.port)) {
            EXPECT_EQ(e.bindIp + e.city, "") << "a held port is not claimed for a proxy: " << e.port;
        } else {
            shownUsed += e == forwarding::PortEntry{"127.0.0.1", e.port, "Used", upstreamIp, "Japan"};
        }
    }
    EXPECT_EQ(shownUsed, kPorts - kHeld);
    // The newest record serves a port that had an older one; the dead proxy would fail.
    ExpectRelayCarries("127.0.0.1:" + std::to_string(first + 300));
    ExpectRelayCarries("127.0.0.1:" + std::to_string(first + kPorts - 1));
}

// A saved-forwards file that cannot be read is set aside before the next binding writes a new
// one, and the user is told where it went.
TEST_F(ForwardingWithSim, DamagedSavedForwardsAreReportedAndKeptAside) {
    const std::string path = folder_.string() + "/" + forwarding::ForwardsFileName(kUserId);
    const std::string name = forwarding::ForwardsFileName(kUserId);
    std::string full = forwarding::WriteForwardRecords({{{"ip", "1.2.3.4"}, {"listenPort", "30000"}}});
    ASSERT_TRUE(forwarding::WriteForwardsFile(path, full.substr(0, full.size() / 2)));  // truncated
    std::string damaged;
    {
        std::ifstream in(path, std::ios::binary);
        damaged.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    notices_.clear();
    view_->Clear();
    seen_.clear();
    SignIn();
    ASSERT_TRUE(SeenOrPump(vocabulary::Number(core::MainNotify::kNotice)));
    const auto notices = notices_;
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "saved forwards unreadable, kept as " + name + ".bad");
    EXPECT_FALSE(fs::exists(path));

    // The next binding writes a new file; the damaged one stays untouched beside it.
    auto answer = CurlAsync("'" + ApiUrl("num=1&type=txt") + "'");
    ASSERT_EQ(Lines(PumpUntilReady(answer)).size(), 1u);
    EXPECT_EQ(SavedRecords().size(), 1u);
    std::ifstream in(path + ".bad", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), damaged);
}

// A list without proxies is answered at once (and the caller behind it is not held up).
TEST_F(ForwardingWithSim, EmptyListsAreAnsweredAtOnce) {
    const std::string emptyList = R"({"code":200,"msg":"success","data":{"list":[],"total":0}})";
    const std::string status = "-w '\\n%{http_code}' ";
    for (const char* type : {"json", "txt"}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(sim_->Control("POST", "/control/next",
                                R"({"path":")" + std::string(kListPath) + R"(","body":)" +
                                    Json::valueToQuotedString(emptyList.c_str()) + "}"),
                  200);
        const int listsBefore = ListRequestsSeen();
        auto empty = CurlAsync(status + "'" + ApiUrl(std::string("num=2&code=CH&type=") + type) + "'");
        // The next caller comes once the empty list is on its way (the answer override is its).
        ASSERT_TRUE(Pump([&](int) { return ListRequestsSeen() > listsBefore; }));
        auto other = CurlAsync("'" + ApiUrl("num=1&code=US&type=txt") + "'");
        const auto [body, code] = BodyAndStatus(PumpUntilReady(empty));
        EXPECT_EQ(code, "200");
        if (std::string(type) == "json") {
            Json::Value root;
            ASSERT_TRUE(Json::Reader().parse(body, root)) << body;
            EXPECT_TRUE(root["data"].isArray());
            EXPECT_EQ(root["data"].size(), 0u);
        } else {
            EXPECT_EQ(body, "");
        }
        EXPECT_EQ(Lines(PumpUntilReady(other)).size(), 1u);
    }

}

// Ports before IPs: a request for more proxies than the range has free ports is refused before the
// service is asked, so nothing is spent; one that fits is served in full.
TEST_F(ForwardingWithSim, TooFewFreePortsAnswer503BeforeTheServiceIsAsked) {
    std::vector<std::unique_ptr<tarvel::testing::CHeldSocket>> held;
    for (int i = 0; i < 18; ++i) {
        held.push_back(std::make_unique<tarvel::testing::CHeldSocket>(i % 3 == 2 ? SOCK_DGRAM : SOCK_STREAM, block_ + i));
        ASSERT_TRUE(held.back()->Ok());
    }
    const int before = Remaining();
    const int listsBefore = ListRequestsSeen();
    auto refused = CurlAsync("-w '\\n%{http_code}' '" + ApiUrl("num=3&code=US") + "'");
    const auto [body, code] = BodyAndStatus(PumpUntilReady(refused));
    EXPECT_EQ(code, "503");
    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(body, root)) << body;
    EXPECT_EQ(root["error"].asString(), "not enough free ports");
    EXPECT_EQ(root["detail"].asString(), "2 of the range's ports are free; raise the port count or release ports");
    EXPECT_EQ(ListRequestsSeen(), listsBefore);
    EXPECT_EQ(Remaining(), before);

    auto fits = CurlAsync("'" + ApiUrl("num=2&type=txt") + "'");
    EXPECT_EQ(Lines(PumpUntilReady(fits)),
              (std::vector<std::string>{"127.0.0.1:" + std::to_string(block_ + 18), "127.0.0.1:" + std::to_string(block_ + 19)}));
    EXPECT_EQ(Remaining(), before - 2);

    // Now none is free at all: refused the same way.
    auto none = CurlAsync("-w '\\n%{http_code}' '" + ApiUrl("num=1") + "'");
    const auto [noneBody, noneCode] = BodyAndStatus(PumpUntilReady(none));
    EXPECT_EQ(noneCode, "503");
    EXPECT_NE(noneBody.find("0 of the range's ports are free"), std::string::npos) << noneBody;
    EXPECT_EQ(ListRequestsSeen(), listsBefore + 1);
    EXPECT_EQ(Remaining(), before - 2);
}

// Credentials before binds: until the whitelist answer names the proxy account the local API
// answers 503 without asking the service; once it arrives requests are served with its
// credentials, and no saved record is ever without them.
TEST_F(ForwardingWithSim, HeldBackWhitelistAnswers503ThenServesWithCredentials) {
    const std::string whitelistPath = "/web_v1/whitelist-account/list";
    model_->StoreResponse(vocabulary::RequestKind::kWhitelistList, "");  // as at a first sign-in
    session_ = std::make_unique<forwarding::CForwardingSession>(*adapter_, Callbacks());
    ASSERT_EQ(sim_->Control("POST", "/control/next", R"({"path":")" + whitelistPath + R"(","delay_ms":2500})"), 200);
    seen_.clear();
    SignInOnly();
    const int before = Remaining();
    const int listsBefore = ListRequestsSeen();
    auto early = CurlAsync("-w '\\n%{http_code}' --max-time 10 '" + ApiUrl("num=1&type=txt") + "'");
    const auto [body, code] = BodyAndStatus(PumpUntilReady(early));
    EXPECT_EQ(code, "503");
    EXPECT_NE(body.find("\"error\" : \"the proxy account is not known yet\""), std::string::npos) << body;
    EXPECT_EQ(ListRequestsSeen(), listsBefore);
    EXPECT_EQ(Remaining(), before);

    ASSERT_TRUE(SeenOrPump(vocabulary::Number(vocabulary::MainNotify::kWhitelistListOk)));
    auto served = CurlAsync("'" + ApiUrl("num=1&type=txt") + "'");
    const auto lines = Lines(PumpUntilReady(served));
    ASSERT_EQ(lines.size(), 1u);
    ExpectRelayCarries(lines[0]);
    for (const auto& record : SavedRecords()) {
        EXPECT_EQ(record.at("username"), "tarvel-demo");
        EXPECT_FALSE(record.at("password").empty());
    }
}

// A failed whitelist request is asked again until it comes; until then nothing binds.
TEST_F(ForwardingWithSim, FailedWhitelistIsAskedAgain) {
    const std::string whitelistPath = "/web_v1/whitelist-account/list";
    model_->StoreResponse(vocabulary::RequestKind::kWhitelistList, "");
    session_ = std::make_unique<forwarding::CForwardingSession>(*adapter_, Callbacks());
    ASSERT_EQ(sim_->Control("POST", "/control/next", R"({"path":")" + whitelistPath + R"(","status":500,"body":"down","times":2})"), 200);
    std::string body;
    sim_->Control("GET", "/control/state", {}, &body);
    Json::Value state;
    std::istringstream(body) >> state;
    const std::string since = state["last_request_id"].asString();
    seen_.clear();
    SignInOnly();
    ASSERT_TRUE(SeenOrPump(vocabulary::Number(vocabulary::MainNotify::kWhitelistListFailed)));
    EXPECT_FALSE(model_->ProxyAccountKnown());
    ASSERT_TRUE(SeenOrPump(vocabulary::Number(vocabulary::MainNotify::kWhitelistListOk)));
    EXPECT_TRUE(session_->HasProxyCredentials());
    sim_->Control("GET", "/control/state?since=" + since + "&path=" + whitelistPath, {}, &body);
    std::istringstream(body) >> state;
    EXPECT_EQ(state["requests"].size(), 3u);  // two that failed, the one asked again after them
}

// Saved records without credentials (written by an older run whose whitelist never came) get the
// proxy account's credentials when they are restarted, so their relays work.
TEST_F(ForwardingWithSim, RestoredRecordsWithoutCredentialsGetTheAccounts) {
    const std::string upstream = sim_->Socks5();
    const std::string listenPort = std::to_string(block_ + 4);
    const std::vector<forwarding::ForwardRecord> records = {
        {{"ip", upstream.substr(0, upstream.find(':'))}, {"port", upstream.substr(upstream.find(':') + 1)},
         {"listenAddr", "127.0.0.1"}, {"listenPort", listenPort}, {"username", ""}, {"password", ""},
         {"country_name_en", "Japan"}}};
    model_->StoreResponse(vocabulary::RequestKind::kWhitelistList, "");  // the account comes after the restore starts
    const auto outcomes = RestoreAtSignIn(records);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].state, forwarding::RestoreOutcome::State::kStarted);
    ExpectRelayCarries("127.0.0.1:" + listenPort);
}

// The controller knows no model yet (the start-up gap): a caller is told at once, and the callers
// behind it are not held.
TEST_F(ForwardingWithSim, ARequestBeforeTheModelIsKnownIsAnsweredAtOnce) {
    core::CController::Instance()->SetModel(nullptr);
    const std::string answer = Curl("-w '\\n%{http_code}' '" + ApiUrl("num=1") + "'", 5);
    core::CController::Instance()->SetModel(model_);
    const auto [body, code] = BodyAndStatus(answer);
    EXPECT_EQ(code, "503");
    EXPECT_NE(body.find("the client is not ready"), std::string::npos) << body;
    auto next = CurlAsync("--max-time 10 '" + ApiUrl("num=1&type=txt") + "'");
    EXPECT_EQ(Lines(PumpUntilReady(next)).size(), 1u);
}

// A caller that had its 504 while its request waited for the exchange before it costs nothing:
// the service never sees its list request.
TEST_F(ForwardingWithSim, ACallerThatGaveUpWhileWaitingForItsTurnSpendsNothing) {
    const int before = Remaining();
    const int listsBefore = ListRequestsSeen();
    // Another exchange holds the one road to the service for a while.
    ASSERT_EQ(sim_->Control("POST", "/control/next", R"({"path":"/web_v1/user/info","delay_ms":3000})"), 200);
    model_->Request(vocabulary::RequestKind::kAccountInfo, {});
    ASSERT_TRUE(Pump([&](int) { return InFlight() > 0; }));
    auto gaveUp = CurlAsync("-w '\\n%{http_code}' '" + ApiUrl("num=2") + "'");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    answerClock_->Advance(std::chrono::seconds(61));
    EXPECT_EQ(BodyAndStatus(PumpUntilReady(gaveUp)).second, "504");
    ASSERT_TRUE(SeenOrPump(vocabulary::Number(vocabulary::MainNotify::kAccountInfoOk)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Pump([](int) { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(ListRequestsSeen(), listsBefore);
    EXPECT_EQ(Remaining(), before);
}

// The library hands a key over again once its first caller gave up, while the first request of
// that key is still on its way: the new caller is served by the first list, and the service is
// asked for one list and spends one IP, not two.
TEST_F(ForwardingWithSim, ARepeatedKeyIsServedByTheListStillOnItsWay) {
    ASSERT_EQ(sim_->Control("POST", "/control/next", R"({"path":")" + std::string(kListPath) + R"(","delay_ms":2500})"), 200);
    const int before = Remaining();
    const int listsBefore = ListRequestsSeen();
    auto first = CurlAsync("-w '\\n%{http_code}' '" + ApiUrl("num=1&code=GB&type=txt") + "'");
    ASSERT_TRUE(Pump([&](int) { return ListRequestsSeen() > listsBefore; }));
    answerClock_->Advance(std::chrono::seconds(61));
    EXPECT_EQ(BodyAndStatus(PumpUntilReady(first)).second, "504");
    auto again = CurlAsync("--max-time 20 '" + ApiUrl("num=1&code=GB&type=txt") + "'");
    const auto lines = Lines(PumpUntilReady(again));
    ASSERT_EQ(lines.size(), 1u);
    ExpectRelayCarries(lines[0]);
    // Whatever the repeat started has ended before the counts are read.
    ASSERT_TRUE(Pump([&](int) { return InFlight() == 0; }));
    Pump([](int) { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(ListRequestsSeen(), listsBefore + 1);
    EXPECT_EQ(Remaining(), before - 1);
}

// Requests that differ only in which field holds a value are different requests: each gets its
// own relay.
TEST_F(ForwardingWithSim, FieldCollidingRequestsGetTheirOwnRelays) {
    ASSERT_EQ(sim_->Control("POST", "/control/next", R"({"path":")" + std::string(kListPath) + R"(","delay_ms":1000})"), 200);
    const int before = Remaining();
    auto zip = CurlAsync("'" + ApiUrl("num=1&zip=US&type=txt") + "'");
    auto code = CurlAsync("'" + ApiUrl("num=1&code=US&type=txt") + "'");
    auto both = std::async(std::launch::async, [&] { return std::make_pair(zip.get(), code.get()); });
    const auto [a, b] = PumpUntilReady(both);
    ASSERT_EQ(Lines(a).size(), 1u) << a;
    ASSERT_EQ(Lines(b).size(), 1u) << b;
    EXPECT_NE(Lines(a)[0], Lines(b)[0]);
    EXPECT_EQ(Remaining(), before - 2);
}

// A saved forward on a port beyond a lowered port count is not restarted (an invisible relay) and
// says why; it and a forward whose port was held can still be released, which forgets them.
TEST_F(ForwardingWithSim, ForwardsOutsideTheRangeOrNotRestoredAreNamedAndReleasable) {
    const std::string upstream = sim_->Socks5();
    auto record = [&](int offset) {
        return forwarding::ForwardRecord{{"ip", upstream.substr(0, upstream.find(':'))},
                                         {"port", upstream.substr(upstream.find(':') + 1)},
                                         {"listenAddr", "127.0.0.1"}, {"listenPort", std::to_string(block_ + offset)},
                                         {"username", "tarvel-demo"}, {"password", "px-demo-5521"},
                                         {"country_name_en", "Japan"}};
    };
    const std::string outside = std::to_string(block_ + 15), held = std::to_string(block_ + 3);
    tarvel::testing::CHeldSocket other(SOCK_STREAM, static_cast<uint16_t>(block_ + 3));
    ASSERT_TRUE(other.Ok());
    model_->SetPortRange(block_, 10);  // the count was lowered after port +15 was bound
    const auto outcomes = RestoreAtSignIn({record(15), record(3), record(2)});
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].state, forwarding::RestoreOutcome::State::kNotStarted);
    EXPECT_EQ(outcomes[0].result, forwarding::kRelayOutsideRange);
    EXPECT_NE(forwarding::RelayFailureText(outcomes[0].result).find("outside the configured port range"), std::string::npos);
    EXPECT_FALSE(tarvel::testing::WaitUntilListening(static_cast<uint16_t>(block_ + 15), std::chrono::milliseconds(0)));
    EXPECT_EQ(outcomes[2].state, forwarding::RestoreOutcome::State::kStarted);

    // Every relay that runs is in /api/status; the others are not, but release forgets them.
    const std::string control = "http://127.0.0.1:" + model_->LocalApiPort();
    Json::Value status;
    std::istringstream(Curl("'" + control + "/api/status'", 10)) >> status;
    ASSERT_EQ(status["data"].size(), 1u);
    EXPECT_EQ(status["data"][0]["listenPort"].asInt(), block_ + 2);
    for (const std::string& port : {outside, held}) {
        const auto [body, code] = BodyAndStatus(Curl("-w '\\n%{http_code}' '" + control + "/api/release?port=" + port + "'", 10));
        EXPECT_EQ(code, "200") << body;
        Json::Value released;
        ASSERT_TRUE(Json::Reader().parse(body, released)) << body;
        EXPECT_EQ(released["released"].asString(), port);
    }
    const auto saved = SavedRecords();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].at("listenPort"), std::to_string(block_ + 2));
    EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' '" + control + "/api/release?port=" + outside + "'", 10), "404");
}

// IPs spent per proxy served over a run of mixed requests (numbers, countries, answer types; some
// asking for more than the range has free) with a third of the range held by other programs, and
// ports released as they fill: exactly one IP per proxy served. TARVEL_SPEND_REQUESTS sets the
// number of requests (60 by default; 1000 for the figure in the notes).
TEST_F(ForwardingWithSim, EveryIpSpentIsAProxyServed) {
    const char* wanted = std::getenv("TARVEL_SPEND_REQUESTS");
    const int requests = wanted ? std::max(1, std::atoi(wanted)) : 60;
    constexpr int kRange = 30;
    const uint16_t first = tarvel::testing::FindFreeBlock(kRange);
    model_->SetPortRange(first, kRange);
    model_->ClearForwards();  // the table follows the new range
    std::vector<std::unique_ptr<tarvel::testing::CHeldSocket>> held;
    for (int i = 0; i < kRange; i += 3) {
        held.push_back(std::make_unique<tarvel::testing::CHeldSocket>(SOCK_STREAM, first + i));
        ASSERT_TRUE(held.back()->Ok());
    }
    ASSERT_EQ(sim_->Control("POST", "/control/set", R"({"email":")" + std::string(kEmail) + R"(","remaining":100000})"), 200);
    const int before = Remaining();
    const std::string control = "http://127.0.0.1:" + model_->LocalApiPort();
    const char* codes[] = {"", "US", "GB", "JP", "DE"};
    int served = 0, refused = 0;
    std::vector<std::string> bound;
    for (int i = 0; i < requests; ++i) {
        const int num = 1 + (i * 7) % 9;  // 1..9: some ask for more than is free
        std::string query = "num=" + std::to_string(num) + "&type=txt";
        if (const char* code = codes[i % 5]; *code) query += "&code=" + std::string(code);
        auto answer = CurlAsync("-w '\\n%{http_code}' '" + ApiUrl(query) + "'");
        const auto [body, status] = BodyAndStatus(PumpUntilReady(answer));
        if (status == "200") {
            const auto lines = Lines(body);
            served += static_cast<int>(lines.size());
            bound.insert(bound.end(), lines.begin(), lines.end());
        } else {
            ASSERT_EQ(status, "503") << body;
            ASSERT_NE(body.find("not enough free ports"), std::string::npos) << body;
            ++refused;
        }
        // Up to 14 bound of the 20 free ports: the larger requests then find too few.
        if (bound.size() >= 15 || i % 11 == 10) {
            for (const auto& listen : bound) {
                const std::string port = listen.substr(listen.find(':') + 1);
                ASSERT_EQ(Curl("-o /dev/null -w '%{http_code}' '" + control + "/api/release?port=" + port + "'", 10), "200");
            }
            bound.clear();
        }
    }
    const int spent = before - Remaining();
    std::printf("IPs spent %d, proxies served %d, refused requests %d: %.2f IPs per proxy served\n", spent, served,
                refused, served ? double(spent) / served : 0.0);
    EXPECT_GT(served, 0);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(spent, served);
}
