// The heartbeat loop against the simulated service, with a wait of milliseconds between beats.
#include <gtest/gtest.h>

#include "api/endpoints.h"
#include "api/envelope.h"
#include "model_sim.h"

namespace tarvel::core {
namespace {

using testing::Code;
using testing::Key;
using testing::ReleaseAndWait;
using std::chrono::milliseconds;

// Builds on the shared sign-in fixture: a test queues the service's answers to coming beats,
// starts the loop with a request, then compares the beats the service saw with the main view's
// codes.
class HeartbeatSim : public testing::CModelSim {
protected:
    size_t Beats() { return Requests(api::path::kHeartbeat).size(); }
    // Replaces the answers to the next `times` beats, used up in the order queued. With `drop` the
    // exchange fails without an answer, so `code` is ignored.
    void Queue(const std::string& code, int times = 1, bool drop = false) {
        Json::Value o;
        o["path"] = api::path::kHeartbeat;
        o["times"] = times;
        if (drop) {
            o["drop"] = true;
        } else {
            o["code"] = code;
        }
        Next(o);
    }
};

// "221" and "224" each end the loop with one notification; the loop's thread is gone afterwards,
// so no later beat can follow.
TEST_F(HeartbeatSim, SessionEndingAnswersStopTheLoop) {
    const std::pair<const char*, int> cases[] = {{"221", Code(MainNotify::kSignedInElsewhere)}, {"224", Code(MainNotify::kPlaceRefused)}};
    for (const auto& [code, expected] : cases) {
        // Empties the service's request record, so the count of one beat below holds for each case
        // on its own.
        Control("POST", "/control/reset");
        MakeModel(milliseconds(10));
        SignIn();
        if (std::string(code) == "224") {
            Json::Value refuse;
            refuse["refuse_place"] = true;
            Set(refuse);  // the service itself answers "224"
        } else {
            Queue(code);
        }
        model_->Request(RequestKind::kHeartbeat);
        ASSERT_TRUE(WaitForMain(1)) << code;
        // Beats are counted only after the model's threads have ended; at a 10 ms interval, a loop
        // that went on would show up as extra beats.
        ASSERT_TRUE(ReleaseAndWait(model_)) << code;
        EXPECT_EQ(NewMainCodes(), std::vector<int>{expected}) << code;
        // `stored` is what the model held when the view was notified, so the answer has to be in
        // place before the notification.
        EXPECT_EQ(api::AnswerCode(LastMain().stored.at(Key(RequestKind::kHeartbeat))), code);
        EXPECT_EQ(Beats(), 1u) << code;
        // SignIn waits for event totals and reads the first login event, so the first case's
        // leftovers would satisfy it too early in the second.
        mainView_.Clear();
        loginView_.Clear();
    }
}

TEST_F(HeartbeatSim, OtherAnswersAndFailuresKeepBeatingSilently) {
    MakeModel(milliseconds(10));
    SignIn();
    Queue("220");
    Queue("", 2, true);  // two exchanges that fail
    Queue("225");
    Json::Value garbage;
    garbage["path"] = api::path::kHeartbeat;
    garbage["body"] = "<html>not json</html>";
    Next(garbage);
    model_->Request(RequestKind::kHeartbeat);
    // The queued answers cover five beats (1 + 2 + 1 + 1), so a seventh shows the loop outlived
    // the unreadable one too.
    ASSERT_TRUE(WaitForRequests(api::path::kHeartbeat, 7));
    model_->StopHeartbeat();
    ASSERT_TRUE(ReleaseAndWait(model_));
    EXPECT_TRUE(NewMainCodes().empty());
    const auto beats = Requests(api::path::kHeartbeat);
    // Every beat carried the session.
    for (const auto& beat : beats) EXPECT_FALSE(beat["form"]["access_token"].asString().empty());
    // Beat 0 took "220", which puts the two failed exchanges at 1 and 2.
    EXPECT_TRUE(beats[1]["dropped"].asBool());
    EXPECT_TRUE(beats[2]["dropped"].asBool());
}

TEST_F(HeartbeatSim, EachRequestStartsItsOwnLoop) {
    // With an hour between beats, two beats within the test can only come from two loops.
    MakeModel(std::chrono::hours(1));
    SignIn();
    Queue("221", 2);
    model_->Request(RequestKind::kHeartbeat);
    model_->Request(RequestKind::kHeartbeat);
    ASSERT_TRUE(WaitForMain(2));
    ASSERT_TRUE(ReleaseAndWait(model_));
    EXPECT_EQ(NewMainCodes(), (std::vector<int>{Code(MainNotify::kSignedInElsewhere), Code(MainNotify::kSignedInElsewhere)}));
    EXPECT_EQ(Beats(), 2u);
}

TEST_F(HeartbeatSim, StoppedLoopSendsNoFurtherBeat) {
    MakeModel(std::chrono::hours(1));
    SignIn();
    model_->Request(RequestKind::kHeartbeat);
    // The stop has to meet a loop that has already sent its first beat, or the count of one would
    // prove nothing.
    ASSERT_TRUE(WaitForRequests(api::path::kHeartbeat, 1));
    model_->StopHeartbeat();
    ASSERT_TRUE(ReleaseAndWait(model_, std::chrono::seconds(5)));  // ends within a check, not an hour
    EXPECT_EQ(Beats(), 1u);
    EXPECT_TRUE(NewMainCodes().empty());
}

}  // namespace
}  // namespace tarvel::core
