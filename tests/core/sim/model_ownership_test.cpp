// The model owns its threads: Shutdown ends operations that wait for the service and joins them,
// and the heartbeat keeps its interval on the model's clock (a fake one here, moved by the test).
#include <gtest/gtest.h>

#include <filesystem>

#include "api/endpoints.h"
#include "model_sim.h"
#include "support/fake_clock.h"
#include "support/wait_until.h"

namespace tarvel::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

size_t ThreadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Asks what until it holds (10 s at most).
template <class Condition>
bool Eventually(Condition&& what) {
    return testing::WaitUntil(std::forward<Condition>(what), seconds(10));
}

class ModelOwnership : public testing::CModelSim {
protected:
    // Requests to path the service holds without an answer yet.
    static size_t Unanswered(const char* path) {
        size_t open = 0;
        for (const Json::Value& r : Requests(path)) open += r["end_ms"].asInt64() < 0 ? 1 : 0;
        return open;
    }
};

// Operations of every shape stuck on a service that answers only after a minute: one in the
// middle of its exchange, the others waiting for their turn, a heartbeat among them; the local API
// serves. Shutdown ends them all, joins every thread the model started and tells the views
// nothing more.
TEST_F(ModelOwnership, ShutdownEndsOperationsInFlightAndLeavesNoThreadBehind) {
    const std::string library = std::string(TARVEL_BIN_DIR) + "/libhttpServer.so";
    ASSERT_TRUE(std::filesystem::exists(library));
    // A sanitizer's runtime starts a helper thread with the first thread: let it come first.
    std::thread([] {}).join();
    const size_t before = ThreadCount();
    core::ModelOptions options;
    options.localApiLibrary = library;
    MakeModel(options);
    SignIn();
    for (const char* path : {api::path::kUserInfo, api::path::kDatacenterList, api::path::kWhitelistList,
                             api::path::kVersion, api::path::kHeartbeat, api::path::kExtractIp}) {
        Json::Value slow;
        slow["path"] = path;
        slow["delay_ms"] = 60000;
        Next(slow);
    }
    model_->Request(RequestKind::kAccountInfo);
    model_->Request(RequestKind::kDatacenterList, {{"status", "1"}});
    model_->Request(RequestKind::kWhitelistList, {{"status", "1"}});
    model_->Request(RequestKind::kVersionCheck);
    model_->Request(RequestKind::kHeartbeat);
    model_->Request(RequestKind::kExtract, {{"db", "1"}});
    ASSERT_TRUE(Eventually([] { return Unanswered(api::path::kUserInfo) + Unanswered(api::path::kDatacenterList) +
                                           Unanswered(api::path::kWhitelistList) + Unanswered(api::path::kVersion) +
                                           Unanswered(api::path::kHeartbeat) + Unanswered(api::path::kExtractIp) ==
                                       1; }));
    EXPECT_GE(ThreadCount(), before + 7);  // six operations and the local API
    const size_t notified = mainView_.Events().size() + loginView_.Events().size();

    const auto started = std::chrono::steady_clock::now();
    model_->Shutdown();
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(ThreadCount(), before);
    EXPECT_EQ(mainView_.Events().size() + loginView_.Events().size(), notified);
    // Far below the service's minute: the exchange was ended, not waited out.
    EXPECT_LT(took, seconds(30));
    // Once shut down the model starts nothing.
    const size_t seen = Requests().size();
    model_->Request(RequestKind::kVersionCheck);
    model_->Login(SignInParams(), {});
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_EQ(Requests().size(), seen);
}

// A beat at once, none before the interval has passed on the model's clock, the next one when it
// has; StopHeartbeat and Shutdown each end the wait without another beat.
TEST_F(ModelOwnership, HeartbeatBeatsEveryFiveMinutesOfTheModelsClock) {
    testing::CFakeClock clock;
    MakeModel(seconds(300), &clock);
    SignIn();
    auto beats = [] { return Requests(api::path::kHeartbeat).size(); };
    auto settled = [&](size_t count) {
        return Eventually([&] { return beats() == count && Unanswered(api::path::kHeartbeat) == 0; }) &&
               clock.WaitForSleepers(1);
    };

    model_->Request(RequestKind::kHeartbeat);
    ASSERT_TRUE(settled(1));
    clock.Advance(seconds(299));
    std::this_thread::sleep_for(milliseconds(100));  // room for a beat that comes too early
    EXPECT_EQ(beats(), 1u);
    clock.Advance(seconds(1));
    ASSERT_TRUE(Eventually([&] { return beats() == 2; }));
    ASSERT_TRUE(settled(2));

    model_->StopHeartbeat();
    ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 0; }));
    clock.Advance(seconds(900));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(beats(), 2u);

    // A new heartbeat after the stop beats again; Shutdown ends its wait and returns.
    model_->Request(RequestKind::kHeartbeat);
    ASSERT_TRUE(settled(3));
    model_->Shutdown();
    EXPECT_EQ(clock.Sleepers(), 0u);
    clock.Advance(seconds(900));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(beats(), 3u);
    EXPECT_TRUE(NewMainCodes().empty());
}

}  // namespace
}  // namespace tarvel::core
