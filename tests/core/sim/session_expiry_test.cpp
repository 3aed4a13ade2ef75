// A session the service no longer accepts ("401": it forgot the session, as after its restart, or
// the session was signed out): whichever requests meet it, the views hear of it once per sign-in.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/endpoints.h"
#include "api/envelope.h"
#include "model_sim.h"

namespace tarvel::core {
namespace {

using testing::Code;
using testing::WaitUntil;
using namespace std::chrono_literals;

class SessionExpirySim : public testing::CModelSim {
protected:
    // Beats and a failed proxy-account request's next try follow each other within milliseconds.
    void MakeQuickModel() {
        ModelOptions options;
        options.heartbeatInterval = 10ms;
        options.whitelistRetry = 10ms;
        MakeModel(std::move(options));
    }
    size_t Count(MainNotify code) const {
        const std::vector<int> codes = mainView_.Codes();
        return static_cast<size_t>(std::count(codes.begin(), codes.end(), Code(code)));
    }
    // Every request that carries the session, at once; the heartbeat beats every 10 ms.
    void AskEverything() {
        model_->Request(RequestKind::kAccountInfo);
        model_->Request(RequestKind::kDatacenterList, {{"status", "1"}, {"product_type", "25"}});
        model_->Request(RequestKind::kWhitelistList, {{"status", "1"}, {"product_type", "25"}});
        model_->Request(RequestKind::kExtract, {{"db", "1"}});
        model_->Request(RequestKind::kHeartbeat);
    }
};

TEST_F(SessionExpirySim, EveryRefusedRequestTellsTheExpiryOncePerSignIn) {
    struct Case {
        const char* name;
        bool signOut;  // else the service forgets its sessions
        const char* message;
    };
    const Case cases[] = {
        {"the service forgot the session", false, "Your sign-in has expired, please sign in again"},
        {"the session was signed out", true, "You have signed out, please sign in again"},
    };
    const MainNotify failures[] = {MainNotify::kAccountInfoFailed, MainNotify::kDatacenterListFailed,
                                   MainNotify::kWhitelistListFailed, MainNotify::kExtractFailed};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Control("POST", "/control/reset");
        MakeQuickModel();
        SignIn();
        if (c.signOut) {
            model_->Request(RequestKind::kLogout);
            ASSERT_TRUE(WaitUntil([&] { return Count(MainNotify::kSignedOut) == 1; }));
        } else {
            Control("POST", "/control/reset");
        }
        AskEverything();
        ASSERT_TRUE(WaitUntil([&] {
            return Count(MainNotify::kSessionExpired) >= 1 &&
                   std::all_of(std::begin(failures), std::end(failures), [&](MainNotify f) { return Count(f) == 1; });
        })) << ::testing::PrintToString(mainView_.Codes());
        const std::optional<Outcome> told = model_->TakeOutcome(MainNotify::kSessionExpired);
        ASSERT_TRUE(told && told->failure);
        EXPECT_TRUE(told->failure->sessionExpired());
        EXPECT_EQ(told->failure->serviceCode, "401");
        EXPECT_EQ(told->failure->message, c.message);
        ASSERT_EQ(told->failure->code, MainNotify::kSessionExpired);

        // A sign-in brings a new session: its expiry is told again, once.
        const size_t signIns = loginView_.Events().size();
        model_->Login(SignInParams(), {{"bPass", "1"}});
        ASSERT_TRUE(loginView_.WaitFor(signIns + 1));
        ASSERT_EQ(loginView_.Events()[signIns].code, Code(LoginNotify::kSignedIn));
        Control("POST", "/control/reset");
        model_->Request(RequestKind::kAccountInfo);
        model_->Request(RequestKind::kExtract, {{"db", "1"}});
        ASSERT_TRUE(WaitUntil([&] { return Count(MainNotify::kSessionExpired) >= 2 && Count(MainNotify::kExtractFailed) == 2; }));

        // Once every thread has ended: the first session's failures told it once; its heartbeat
        // ended at its refusal and its proxy accounts were not asked for again (both would have
        // gone on every 10 ms, seen by the service since its last reset).
        ASSERT_TRUE(testing::ReleaseAndWait(model_));
        EXPECT_EQ(Count(MainNotify::kSessionExpired), 2u) << ::testing::PrintToString(mainView_.Codes());
        EXPECT_EQ(Requests(api::path::kHeartbeat).size(), 0u) << "the first session's heartbeat went on";
        EXPECT_EQ(Requests(api::path::kWhitelistList).size(), 0u) << "the proxy accounts were asked for again";
        mainView_.Clear();
        loginView_.Clear();
    }
}

// The heartbeat's "401" ends its loop and tells the expiry; "221" and "224" keep their own codes.
TEST_F(SessionExpirySim, TheHeartbeatsRefusalEndsItsLoopAsAnExpiredSession) {
    MakeQuickModel();
    SignIn();
    Control("POST", "/control/reset");
    model_->Request(RequestKind::kHeartbeat);
    ASSERT_TRUE(WaitUntil([&] { return Count(MainNotify::kSessionExpired) == 1; }));
    ASSERT_TRUE(testing::ReleaseAndWait(model_));
    EXPECT_EQ(NewMainCodes(), std::vector<int>{Code(MainNotify::kSessionExpired)});
    const auto beats = Requests(api::path::kHeartbeat);
    ASSERT_EQ(beats.size(), 1u) << "the loop went on after its refusal";
}

}  // namespace
}  // namespace tarvel::core
