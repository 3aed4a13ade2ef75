// Sign-in and the other session operations of the model against the simulated service.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "api/endpoints.h"
#include "api/envelope.h"
#include "model_sim.h"
#include "services/credentials.h"

namespace tarvel::core {
namespace {

using testing::kDemoEmail;
using testing::kDemoPassword;
using testing::ReleaseAndWait;

// What the sign-in thread had done when it notified: whether the credentials file existed yet.
struct CSavedProbe : IView {
    // Starts as true so that the test also fails when no signed-in notification arrives: only that
    // notification can turn it to false.
    bool savedBeforeNotify = true;
    std::string folder;
    void OnLoginNotify(int code, const std::string&, int) override {
        // Looks at the disk from inside the callback, before control returns to the notifying
        // code, so a save that follows the notification cannot have happened yet. Other codes
        // leave the flag as it was.
        if (code == login_notify::kSignedIn) savedBeforeNotify = std::filesystem::exists(folder + "user.ini");
    }
};

class SessionSim : public testing::CModelSim {
protected:
    CSavedProbe probe_;  // outlives the model's threads (TearDown waits for them)
};

// The order is proved in two halves: the probe finds no user.ini at the moment of notification,
// and LoadLogin finds the saved values once the later fetches have been announced.
TEST_F(SessionSim, SignInNotifiesThenSavesThenFetchesCountriesAndConfiguration) {
    MakeModel();
    CSavedProbe& probe = probe_;
    probe.folder = folders_.ProgramFolder();
    model_->SetLoginView(&probe);
    model_->Login(SignInParams(), {{"bPass", "1"}});
    // The two main-view notifications are those of the country list and the site configuration.
    // Both requests follow the save, so once they are in, the credentials file can be read without
    // racing the sign-in.
    ASSERT_TRUE(mainView_.WaitFor(2));
    EXPECT_FALSE(probe.savedBeforeNotify);

    const services::SavedLogin saved = services::LoadLogin();
    EXPECT_EQ(saved.email, kDemoEmail);
    EXPECT_EQ(saved.password, kDemoPassword);
    EXPECT_TRUE(saved.remember);

    // The session values come from the answer; the service tied the token to this device.
    const Json::Value state = State();
    const Json::Value& session = state["sessions"][kDemoEmail][0];
    EXPECT_EQ(model_->AccessToken(), session["access_token"].asString());
    EXPECT_EQ(session["mask"].asString(), model_->DeviceId());
    EXPECT_EQ(model_->UserId(), "10086");
    EXPECT_EQ(model_->GetValue(kLogin, kDataField, "email"), kDemoEmail);

    // Country list and site configuration went out after the sign-in ended, with the new token.
    const auto login = Requests(api::path::kLogin);
    ASSERT_EQ(login.size(), 1u);
    for (const char* path : {api::path::kCountries, api::path::kSiteConfig}) {
        const auto after = Requests(path);
        ASSERT_EQ(after.size(), 1u) << path;
        EXPECT_GE(after[0]["start_ms"].asInt64(), login[0]["end_ms"].asInt64()) << path;
        EXPECT_EQ(after[0]["form"]["access_token"].asString(), model_->AccessToken()) << path;
    }
    // The login form carried the deciphered values the service expects.
    EXPECT_EQ(login[0]["form"]["email"].asString(), kDemoEmail);
    EXPECT_EQ(login[0]["form"]["type"].asString(), "1");
    EXPECT_EQ(login[0]["form"]["platform"].asString(), "4");
    EXPECT_EQ(login[0]["form"]["version"].asString(), "1.0.0.5");
    EXPECT_EQ(login[0]["form"]["access_token"].asString(), "");

    // Both site configuration notifications, each after its answer was stored.
    std::vector<int> main = mainView_.Codes();
    // Either answer may arrive first, so the codes are compared sorted. The expected list must
    // therefore be in ascending numeric order too.
    std::sort(main.begin(), main.end());
    EXPECT_EQ(main, (std::vector<int>{notify::kCountriesOk, notify::kSiteConfigOk}));
    for (const auto& e : mainView_.Events()) {
        // Each event carries the answers held when it was raised, so an answer stored only after
        // its notification would fail here even if the model has it by now.
        const int kind = e.code == notify::kCountriesOk ? kCountryList : kSiteConfig;
        EXPECT_EQ(api::AnswerCode(e.stored.at(kind)), "200") << e.code;
    }
    EXPECT_EQ(model_->GetValue(kSiteConfig, kDataField, "frontend_domain"), "www.tarvel.test");
}

// With bPass "0" the file is still written and keeps the email; just the password is left empty
// and remember is false.
TEST_F(SessionSim, SignInWithoutRememberKeepsNoPassword) {
    MakeModel();
    model_->Login(SignInParams(), {{"bPass", "0"}});
    ASSERT_TRUE(mainView_.WaitFor(2));
    const services::SavedLogin saved = services::LoadLogin();
    EXPECT_EQ(saved.email, kDemoEmail);
    EXPECT_EQ(saved.password, "");
    EXPECT_FALSE(saved.remember);
}

TEST_F(SessionSim, RefusedSignInStoresAnswerForItsMessage) {
    MakeModel();
    model_->Login(SignInParams("wrong"), {{"bPass", "1"}});
    ASSERT_TRUE(loginView_.WaitFor(1));
    // The model is let go and waited for before the checks that something did not happen; made
    // earlier, they could pass while work was still running.
    ASSERT_TRUE(ReleaseAndWait(model_));
    const auto events = loginView_.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, login_notify::kFailed);
    EXPECT_EQ(api::GetTopField(events[0].stored.at(kLogin), "msg").text, "Incorrect email or password");
    EXPECT_TRUE(mainView_.Events().empty());
    EXPECT_FALSE(std::filesystem::exists(folders_.ProgramFolder() + "user.ini"));
}

TEST_F(SessionSim, FailedExchangeStoresNothingAndKeepsTheSession) {
    MakeModel();
    SignIn();
    const std::string token = model_->AccessToken();
    const std::string stored = model_->GetValue(kLogin, kWholeText, "");
    Json::Value drop;
    drop["path"] = api::path::kLogin;
    drop["drop"] = true;
    Next(drop);
    model_->Login(SignInParams(), {{"bPass", "1"}});
    // Three login-view events: the sign-in's 0, the site configuration that follows it, and then
    // the failure of the second sign-in.
    ASSERT_TRUE(loginView_.WaitFor(3));
    EXPECT_EQ(loginView_.Events().back().code, login_notify::kFailed);
    EXPECT_EQ(loginView_.Events().back().stored.at(kLogin), stored);
    EXPECT_EQ(model_->AccessToken(), token);
}

TEST_F(SessionSim, SecondSignInWhileOneRunsSendsNothing) {
    MakeModel();
    Json::Value slow;
    slow["path"] = api::path::kLogin;
    slow["delay_ms"] = 600;
    Next(slow);
    // The delay keeps the first sign-in running when the second is called. A wrong password is
    // used because a successful sign-in would fetch the site configuration, which also notifies
    // the login view and would spoil the count of one.
    model_->Login(SignInParams("wrong"), {});
    model_->Login(SignInParams("wrong"), {});
    ASSERT_TRUE(loginView_.WaitFor(1));
    ASSERT_TRUE(ReleaseAndWait(model_));
    EXPECT_EQ(Requests(api::path::kLogin).size(), 1u);
    EXPECT_EQ(loginView_.Events().size(), 1u);
}

TEST_F(SessionSim, SessionOperationsStoreAndNotify) {
    MakeModel();
    SignIn();
    struct Case {
        int kind;
        std::vector<int> codes;  // main-view codes
        int stored;              // kind whose answer was stored first, -1: none
    } cases[] = {
        {kAccountInfo, {notify::kAccountInfoOk}, kAccountInfo},
        {kVersionCheck, {notify::kVersionOk}, kVersionCheck},
        {kSiteConfig, {notify::kSiteConfigOk}, kSiteConfig},
        {kPublicIp, {notify::kPublicIpOk}, kPublicIp},
    };
    // Running total of main-view notifications since SignIn. Waiting for it after each request
    // makes LastMain the answer to that request: 1 after the account information, 4 after the
    // public IP.
    size_t seen = 0;
    for (const Case& c : cases) {
        model_->Request(c.kind);
        seen += c.codes.size();
        ASSERT_TRUE(WaitForMain(seen)) << c.kind;
        EXPECT_EQ(LastMain().code, c.codes.back()) << c.kind;
        EXPECT_FALSE(LastMain().stored.at(c.stored).empty()) << c.kind;
    }
    EXPECT_EQ(model_->GetValue(kAccountInfo, kDataField, "product_datacenter_isp_ip_count"), "100");
    EXPECT_EQ(model_->GetValue(kVersionCheck, kDataField, "update_type"), "0");
    EXPECT_EQ(model_->GetValue(kPublicIp, kTopField, "ip"), "127.0.0.1");
    // The site configuration also went to the login view, once per request.
    EXPECT_EQ(loginView_.Codes(), (std::vector<int>{0, notify::kSiteConfigOk, notify::kSiteConfigOk}));
}

TEST_F(SessionSim, FailedAnswersKeepTheirMessage) {
    MakeModel();
    SignIn();
    // Matched by index with paths below: the request kind and its failure code here, the address
    // whose next answer is replaced there.
    const std::pair<int, int> cases[] = {{kAccountInfo, notify::kAccountInfoFailed},
                                         {kVersionCheck, notify::kVersionFailed},
                                         {kSiteConfig, notify::kSiteConfigFailed}};
    const char* paths[] = {api::path::kUserInfo, api::path::kVersion, api::path::kSiteConfig};
    size_t seen = 0;
    for (size_t i = 0; i < 3; ++i) {
        Json::Value o;
        o["path"] = paths[i];
        // An error code inside an answer that does arrive, unlike a dropped connection, so the
        // model stores it and its msg can be read afterwards.
        o["code"] = "500";
        o["msg"] = "busy";
        Next(o);
        model_->Request(cases[i].first);
        ASSERT_TRUE(WaitForMain(++seen));
        EXPECT_EQ(LastMain().code, cases[i].second);
        EXPECT_EQ(model_->GetValue(cases[i].first, kTopField, "msg"), "busy");
    }
}

TEST_F(SessionSim, AccountInformationTwiceInARowSendsOnce) {
    MakeModel();
    SignIn();
    Json::Value slow;
    slow["path"] = api::path::kUserInfo;
    // Holds the first request open long enough for the second call to find it still running;
    // without the delay it might have ended, and a second request would be right.
    slow["delay_ms"] = 500;
    Next(slow);
    model_->Request(kAccountInfo);
    model_->Request(kAccountInfo);
    ASSERT_TRUE(WaitForMain(1));
    model_->StopHeartbeat();
    ASSERT_TRUE(ReleaseAndWait(model_));
    EXPECT_EQ(Requests(api::path::kUserInfo).size(), 1u);
    EXPECT_EQ(NewMainCodes(), std::vector<int>{notify::kAccountInfoOk});
}

TEST_F(SessionSim, SignOutAlwaysNotifiesAndEndsTheSessionAtTheService) {
    MakeModel();
    SignIn();
    model_->Request(kLogout);
    ASSERT_TRUE(WaitForMain(1));
    EXPECT_EQ(LastMain().code, notify::kSignedOut);
    EXPECT_EQ(State()["logouts"].asInt(), 1);
    EXPECT_FALSE(model_->AccessToken().empty());  // the model keeps the session values
    Json::Value drop;
    drop["path"] = api::path::kLogout;
    drop["drop"] = true;
    Next(drop);
    // This exchange is dropped, yet the same kSignedOut is expected: the view hears of the
    // sign-out whether or not the service answered.
    model_->Request(kLogout);
    ASSERT_TRUE(WaitForMain(2));
    EXPECT_EQ(NewMainCodes(), (std::vector<int>{notify::kSignedOut, notify::kSignedOut}));
}

TEST_F(SessionSim, UpdateDescriptionFollowsTheVersionAnswer) {
    MakeModel();
    Json::Value update;
    update["update"]["update_type"] = "1";
    update["update"]["download_url"] = ApiUrl("/web_v1/update.xml");
    Set(update);
    model_->Request(kVersionCheck);
    ASSERT_TRUE(mainView_.WaitFor(1));
    EXPECT_EQ(mainView_.Events()[0].code, notify::kVersionOk);
    EXPECT_EQ(model_->GetValue(kVersionCheck, kDataField, "update_type"), "1");
    // Must come after the version answer, whose download_url names the document to fetch.
    model_->Request(kUpdateDescription);
    ASSERT_TRUE(mainView_.WaitFor(2));
    EXPECT_EQ(mainView_.Events()[1].code, notify::kUpdateDescriptionOk);
    const auto fetched = Requests("/web_v1/update.xml");
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0]["method"].asString(), "GET");
    EXPECT_EQ(mainView_.Events()[1].stored.at(kUpdateDescription), model_->GetValue(kUpdateDescription, kWholeText, ""));
}

}  // namespace
}  // namespace tarvel::core
