// Sign-in and the other session operations of the model against the simulated service.
#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "api/endpoints.h"
#include "api/envelope.h"
#include "api/transport.h"
#include "support/write_failures.h"
#include "model_sim.h"
#include "services/credentials.h"

namespace tarvel::core {
namespace {

using testing::kDemoEmail;
using testing::kDemoPassword;
using testing::Code;
using testing::Key;
using testing::ReleaseAndWait;

// What the sign-in thread had done when it notified: whether the credentials file existed yet
// (it does: whether it was written travels with the notification).
struct CSavedProbe : IView {
    bool savedBeforeNotify = false;
    std::string folder;
    void OnLoginNotify(LoginNotify code, const std::string&, int) override {
        if (code == LoginNotify::kSignedIn) savedBeforeNotify = std::filesystem::exists(folder + "user.ini");
    }
};

class SessionSim : public testing::CModelSim {
protected:
    // Queues one replaced answer for the next sign-in: member = value, and a body when given.
    static void NextLogin(const char* member, int value, const std::string& body = {}) {
        Json::Value v;
        v["path"] = api::path::kLogin;
        v[member] = value;
        if (!body.empty()) v["body"] = body;
        Next(v);
    }

    CSavedProbe probe_;  // outlives the model's threads (TearDown waits for them)
};

TEST_F(SessionSim, SignInSavesThenNotifiesThenFetchesCountriesAndConfiguration) {
    MakeModel();
    CSavedProbe& probe = probe_;
    probe.folder = folders_.ProgramFolder();
    model_->SetLoginView(&probe);
    model_->Login(SignInParams(), {{"bPass", "1"}});
    ASSERT_TRUE(mainView_.WaitFor(2));
    EXPECT_TRUE(probe.savedBeforeNotify);
    const auto signedIn = model_->TakeOutcome(LoginNotify::kSignedIn);
    ASSERT_TRUE(signedIn.has_value());
    EXPECT_TRUE(signedIn->ok());
    EXPECT_TRUE(signedIn->remembered);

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
    EXPECT_EQ(model_->GetValue(RequestKind::kLogin, ValueMode::kDataField, "email"), kDemoEmail);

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
    std::sort(main.begin(), main.end());
    EXPECT_EQ(main, (std::vector<int>{Code(MainNotify::kCountriesOk), Code(MainNotify::kSiteConfigOk)}));
    for (const auto& e : mainView_.Events()) {
        const int kind = Key(e.code == Code(MainNotify::kCountriesOk) ? RequestKind::kCountryList : RequestKind::kSiteConfig);
        EXPECT_EQ(api::AnswerCode(e.stored.at(kind)), "200") << e.code;
    }
    EXPECT_EQ(model_->GetValue(RequestKind::kSiteConfig, ValueMode::kDataField, "frontend_domain"), "www.tarvel.test");
}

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
    ASSERT_TRUE(ReleaseAndWait(model_));
    const auto events = loginView_.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, Code(LoginNotify::kFailed));
    EXPECT_EQ(api::GetTopField(events[0].stored.at(Key(RequestKind::kLogin)), "msg").text, "Incorrect email or password");
    EXPECT_TRUE(mainView_.Events().empty());
    EXPECT_FALSE(std::filesystem::exists(folders_.ProgramFolder() + "user.ini"));
}

TEST_F(SessionSim, FailedExchangeStoresNothingAndKeepsTheSession) {
    MakeModel();
    SignIn();
    const std::string token = model_->AccessToken();
    const std::string stored = model_->GetValue(RequestKind::kLogin, ValueMode::kWholeText, "");
    Json::Value drop;
    drop["path"] = api::path::kLogin;
    drop["drop"] = true;
    Next(drop);
    model_->Login(SignInParams(), {{"bPass", "1"}});
    ASSERT_TRUE(loginView_.WaitFor(3));
    EXPECT_EQ(loginView_.Events().back().code, Code(LoginNotify::kFailed));
    EXPECT_EQ(loginView_.Events().back().stored.at(Key(RequestKind::kLogin)), stored);
    EXPECT_EQ(model_->AccessToken(), token);
}

TEST_F(SessionSim, SecondSignInWhileOneRunsSendsNothing) {
    MakeModel();
    Json::Value slow;
    slow["path"] = api::path::kLogin;
    slow["delay_ms"] = 600;
    Next(slow);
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
        RequestKind kind;
        std::vector<int> codes;  // main-view codes
        RequestKind stored;      // kind whose answer was stored first
    } cases[] = {
        {RequestKind::kAccountInfo, {Code(MainNotify::kAccountInfoOk)}, RequestKind::kAccountInfo},
        {RequestKind::kVersionCheck, {Code(MainNotify::kVersionOk)}, RequestKind::kVersionCheck},
        {RequestKind::kSiteConfig, {Code(MainNotify::kSiteConfigOk)}, RequestKind::kSiteConfig},
        {RequestKind::kPublicIp, {Code(MainNotify::kPublicIpOk)}, RequestKind::kPublicIp},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        model_->Request(c.kind);
        seen += c.codes.size();
        ASSERT_TRUE(WaitForMain(seen)) << Key(c.kind);
        EXPECT_EQ(LastMain().code, c.codes.back()) << Key(c.kind);
        EXPECT_FALSE(LastMain().stored.at(Key(c.stored)).empty()) << Key(c.kind);
    }
    EXPECT_EQ(model_->GetValue(RequestKind::kAccountInfo, ValueMode::kDataField, "product_datacenter_isp_ip_count"), "100");
    EXPECT_EQ(model_->GetValue(RequestKind::kVersionCheck, ValueMode::kDataField, "update_type"), "0");
    EXPECT_EQ(model_->GetValue(RequestKind::kPublicIp, ValueMode::kTopField, "ip"), "127.0.0.1");
    // The site configuration also went to the login view, once per request.
    EXPECT_EQ(loginView_.Codes(), (std::vector<int>{0, Code(MainNotify::kSiteConfigOk), Code(MainNotify::kSiteConfigOk)}));
}

TEST_F(SessionSim, FailedAnswersKeepTheirMessage) {
    MakeModel();
    SignIn();
    const std::pair<RequestKind, int> cases[] = {{RequestKind::kAccountInfo, Code(MainNotify::kAccountInfoFailed)},
                                                 {RequestKind::kVersionCheck, Code(MainNotify::kVersionFailed)},
                                                 {RequestKind::kSiteConfig, Code(MainNotify::kSiteConfigFailed)}};
    const char* paths[] = {api::path::kUserInfo, api::path::kVersion, api::path::kSiteConfig};
    size_t seen = 0;
    for (size_t i = 0; i < 3; ++i) {
        Json::Value o;
        o["path"] = paths[i];
        o["code"] = "500";
        o["msg"] = "busy";
        Next(o);
        model_->Request(cases[i].first);
        ASSERT_TRUE(WaitForMain(++seen));
        EXPECT_EQ(LastMain().code, cases[i].second);
        EXPECT_EQ(model_->GetValue(cases[i].first, ValueMode::kTopField, "msg"), "busy");
    }
}

// A view may ask again as soon as a failure reaches it (the window's Refresh after the toast):
// the failed operation counts as ended by then, so the repeat is sent, not dropped as a duplicate.
TEST_F(SessionSim, ARepeatAskedAsTheFailureArrivesIsSent) {
    struct CRepeatOnFailure : IView {
        CModel* model = nullptr;
        IView* record = nullptr;
        std::atomic<bool> repeated{false};
        void OnMainNotify(MainNotify code, int extra) override {
            record->OnMainNotify(code, extra);
            if (code == MainNotify::kAccountInfoFailed && !repeated.exchange(true)) {
                model->Request(RequestKind::kAccountInfo);
            }
        }
    } repeater;
    MakeModel();
    SignIn();
    repeater.model = model_.get();
    repeater.record = &mainView_;
    model_->SetMainView(&repeater);
    Json::Value o;
    o["path"] = api::path::kUserInfo;
    o["code"] = "500";
    o["msg"] = "busy";
    Next(o);
    model_->Request(RequestKind::kAccountInfo);
    const bool both = WaitForMain(2);
    model_->SetMainView(&mainView_);  // the repeater goes with this test
    ASSERT_TRUE(both) << "the repeat was dropped";
    EXPECT_EQ(NewMainCodes(), (std::vector<int>{Code(MainNotify::kAccountInfoFailed), Code(MainNotify::kAccountInfoOk)}));
}

// The same for the sign-in: a user who retries as soon as the failure is shown (the login card's
// button, headless's retry) signs in; the failed sign-in counts as ended before it is told.
TEST_F(SessionSim, ASignInAskedAsTheFailureArrivesIsSent) {
    struct CRetryOnFailure : IView {
        CModel* model = nullptr;
        IView* record = nullptr;
        std::atomic<bool> retried{false};
        void OnLoginNotify(LoginNotify code, const std::string& text, int extra) override {
            record->OnLoginNotify(code, text, extra);
            if (code == LoginNotify::kFailed && !retried.exchange(true)) model->Login(SignInParams(), {});
        }
    } retrier;
    MakeModel();
    retrier.model = model_.get();
    retrier.record = &loginView_;
    model_->SetLoginView(&retrier);
    model_->Login(SignInParams("wrong"), {});
    const bool both = loginView_.WaitFor(2);
    model_->SetLoginView(&loginView_);  // the retrier goes with this test
    ASSERT_TRUE(both) << "the retry was dropped";
    EXPECT_EQ(loginView_.Events()[0].code, Code(LoginNotify::kFailed));
    EXPECT_EQ(loginView_.Events()[1].code, Code(LoginNotify::kSignedIn));
    EXPECT_EQ(Requests(api::path::kLogin).size(), 2u);
}

TEST_F(SessionSim, AccountInformationTwiceInARowSendsOnce) {
    MakeModel();
    SignIn();
    Json::Value slow;
    slow["path"] = api::path::kUserInfo;
    slow["delay_ms"] = 500;
    Next(slow);
    model_->Request(RequestKind::kAccountInfo);
    model_->Request(RequestKind::kAccountInfo);
    ASSERT_TRUE(WaitForMain(1));
    model_->StopHeartbeat();
    ASSERT_TRUE(ReleaseAndWait(model_));
    EXPECT_EQ(Requests(api::path::kUserInfo).size(), 1u);
    EXPECT_EQ(NewMainCodes(), std::vector<int>{Code(MainNotify::kAccountInfoOk)});
}

TEST_F(SessionSim, SignOutAlwaysNotifiesAndEndsTheSessionAtTheService) {
    MakeModel();
    SignIn();
    model_->Request(RequestKind::kLogout);
    ASSERT_TRUE(WaitForMain(1));
    EXPECT_EQ(LastMain().code, Code(MainNotify::kSignedOut));
    EXPECT_TRUE(model_->TakeOutcome(MainNotify::kSignedOut)->confirmed);
    EXPECT_EQ(State()["logouts"].asInt(), 1);
    EXPECT_FALSE(model_->AccessToken().empty());  // the model keeps the session values
    Json::Value drop;
    drop["path"] = api::path::kLogout;
    drop["drop"] = true;
    Next(drop);
    model_->Request(RequestKind::kLogout);
    ASSERT_TRUE(WaitForMain(2));
    EXPECT_EQ(NewMainCodes(), (std::vector<int>{Code(MainNotify::kSignedOut), Code(MainNotify::kSignedOut)}));
    // The views can tell the user that only the local session ended.
    const auto dropped = model_->TakeOutcome(MainNotify::kSignedOut);
    ASSERT_TRUE(dropped.has_value());
    EXPECT_FALSE(dropped->confirmed);
    ASSERT_TRUE(dropped->failure.has_value());
    EXPECT_EQ(dropped->failure->failure, core::FailureKind::kNoAnswer);
    EXPECT_NE(dropped->failure->message.find("closed the connection without an answer"), std::string::npos)
        << dropped->failure->message;
}

// Every way a sign-in can fail has a sentence of its own, for the window, headless and the log.
TEST_F(SessionSim, EachSignInFailureSaysWhy) {
    MakeModel();
    api::SetExchangeTimeLimit(std::chrono::milliseconds(1500));  // the silent service, quickly
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* text;
        bool refused = false;
    };
    const std::string caFile = Sim().Ca();
    const std::vector<Case> cases = {
        {"certificate not trusted", [] { ::unsetenv("TARVEL_CA_FILE"); }, "is not trusted (name the authority that issued it in TARVEL_CA_FILE)"},
        {"host not found", [] { ::setenv("TARVEL_API_HOST", "no-such-host.invalid:443", 1); },
         "the service's host no-such-host.invalid:443 was not found"},
        {"connection refused", [] { ::setenv("TARVEL_API_HOST", "127.0.0.1:1", 1); },
         "the service at 127.0.0.1:1 refused the connection"},
        // The login answer replaced: {"delay_ms": n} or {"status": n, "body": text}.
        {"silent service", [] { NextLogin("delay_ms", 30000); }, "did not answer within 2 s (time-out)"},
        {"HTTP status", [] { NextLogin("status", 502, "<html>bad gateway</html>"); }, "answered HTTP 502"},
        {"unreadable answer", [] { NextLogin("status", 200, "{\"code\":"); }, "could not be read"},
        {"answer 200 without a token", [] { NextLogin("status", 200, R"({"code":200,"msg":"success","data":{}})"); },
         "the service's sign-in answer lacks the access token"},
        {"refused", [] {}, "Incorrect email or password", true},
        {"no API host", [] { ::setenv("TARVEL_API_HOST", "", 1); }, "set TARVEL_API_HOST"},
    };
    size_t events = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseSim();
        Control("POST", "/control/reset");
        c.arrange();
        model_->Login(c.refused ? SignInParams("wrong") : SignInParams(), {{"bPass", "0"}});
        ASSERT_TRUE(loginView_.WaitFor(++events));
        EXPECT_EQ(loginView_.Events().back().code, Code(LoginNotify::kFailed));
        const auto outcome = model_->TakeOutcome(LoginNotify::kFailed);
        ASSERT_TRUE(outcome && outcome->failure);
        EXPECT_NE(outcome->failure->message.find(c.text), std::string::npos) << outcome->failure->message;
        EXPECT_EQ(outcome->failure->refused(), c.refused);
        EXPECT_TRUE(model_->AccessToken().empty());
        EXPECT_TRUE(SignInEnded());
    }
    api::SetExchangeTimeLimit(std::chrono::milliseconds(0));
    UseSim();
    EXPECT_TRUE(mainView_.Events().empty()) << "a failed sign-in fetched something";
}

// The one test that waits for the whole time limit: an API exchange with a service that accepts
// the connection and never answers gives up after 20 s, and the operation behind it goes on.
TEST_F(SessionSim, SilentServiceIsGivenUpWithinTheTimeLimit) {
    MakeModel();
    NextLogin("delay_ms", 120000);
    const auto start = std::chrono::steady_clock::now();
    model_->Login(SignInParams(), {{"bPass", "0"}});
    ASSERT_TRUE(loginView_.WaitFor(1, std::chrono::seconds(40)));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(loginView_.Events()[0].code, Code(LoginNotify::kFailed));
    const auto outcome = model_->TakeOutcome(LoginNotify::kFailed);
    ASSERT_TRUE(outcome && outcome->failure);
    EXPECT_NE(outcome->failure->message.find("did not answer within 20 s"), std::string::npos) << outcome->failure->message;
    EXPECT_LE(waited, api::kExchangeTimeLimit + std::chrono::seconds(2));
    // The next sign-in is served normally.
    EXPECT_TRUE(SignInEnded());
    model_->Login(SignInParams(), {{"bPass", "0"}});
    ASSERT_TRUE(loginView_.WaitFor(2));
    EXPECT_EQ(loginView_.Events()[1].code, Code(LoginNotify::kSignedIn));
}

// An exchange that never got the transport's turn says so, not that the service was silent:
// another exchange held the one connection for the whole of the waiter's time limit.
TEST_F(SessionSim, AnExchangeThatNeverGotItsTurnSaysSo) {
    MakeModel();
    SignIn();
    EXPECT_TRUE(SignInEnded());
    NextLogin("delay_ms", 30000);
    model_->Login(SignInParams(), {{"bPass", "0"}});  // holds the turn for its 20 s
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    api::SetExchangeTimeLimit(std::chrono::milliseconds(1000));
    model_->Request(RequestKind::kAccountInfo);
    ASSERT_TRUE(WaitForMain(1));
    api::SetExchangeTimeLimit(std::chrono::milliseconds(0));
    EXPECT_EQ(LastMain().code, Code(MainNotify::kAccountInfoFailed));
    const auto outcome = model_->TakeOutcome(MainNotify::kAccountInfoFailed);
    ASSERT_TRUE(outcome && outcome->failure);
    EXPECT_EQ(outcome->failure->failure, core::FailureKind::kNoAnswer);
    EXPECT_EQ(outcome->failure->message, "another exchange with the service at " + Sim().Api() +
                                             " was still running, so this one never started within 1 s");
    EXPECT_EQ(Requests(api::path::kUserInfo).size(), 0u) << "it went out after all";
}

// A program folder that takes no more bytes: the sign-in is not claimed as remembered, a notice
// says so, and the files written before stay as they were.
TEST_F(SessionSim, FullProgramFolderIsReportedAndKeepsTheOldFiles) {
    MakeModel();
    SignIn();  // remembers the sign-in (bPass 1)
    const std::string userIni = folders_.ProgramFolder() + "user.ini";
    ASSERT_TRUE(std::filesystem::exists(userIni));
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string before = read(userIni);
    EXPECT_TRUE(SignInEnded());
    EXPECT_TRUE(model_->TakeOutcome(LoginNotify::kSignedIn)->remembered);
    while (model_->TakeOutcome(MainNotify::kNotice)) {
    }

    // Every file write of this process now fails beyond a few bytes (EFBIG), as on a full disk.
    {
        tarvel::testing::CFailingWrites failing;
        ASSERT_TRUE(failing.Active());
        loginView_.Clear();
        model_->Login(SignInParams(), {{"bPass", "0"}});  // changes user.ini: the password goes
        ASSERT_TRUE(loginView_.WaitFor(1));
        EXPECT_TRUE(SignInEnded());
        model_->SaveForward(R"({"data":[{"ip":"31.32.33.34","port":"1080"}]})",
                             {{"listenAddr", "127.0.0.1"}, {"listenPort", "30000"}});
    }

    EXPECT_EQ(loginView_.Events()[0].code, Code(LoginNotify::kSignedIn));
    EXPECT_FALSE(model_->TakeOutcome(LoginNotify::kSignedIn)->remembered);
    std::vector<std::string> notices;
    while (const auto notice = model_->TakeOutcome(MainNotify::kNotice)) notices.push_back(notice->notice);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_NE(notices[0].find("the sign-in was not remembered: user.ini could not be written"), std::string::npos)
        << notices[0];
    EXPECT_NE(notices[1].find("the new forward was not saved"), std::string::npos) << notices[1];
    EXPECT_FALSE(model_->TakeOutcome(MainNotify::kNotice).has_value());
    EXPECT_EQ(read(userIni), before);
    for (const auto& entry : std::filesystem::directory_iterator(folders_.ProgramFolder())) {
        EXPECT_EQ(entry.path().filename().string().find("data"), std::string::npos) << entry.path();
    }
    std::vector<int> codes = NewMainCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), Code(MainNotify::kNotice)), 2) << ::testing::PrintToString(codes);
}

TEST_F(SessionSim, UpdateDescriptionFollowsTheVersionAnswer) {
    MakeModel();
    Json::Value update;
    update["update"]["update_type"] = "1";
    update["update"]["download_url"] = ApiUrl("/web_v1/update.xml");
    Set(update);
    model_->Request(RequestKind::kVersionCheck);
    ASSERT_TRUE(mainView_.WaitFor(1));
    EXPECT_EQ(mainView_.Events()[0].code, Code(MainNotify::kVersionOk));
    EXPECT_EQ(model_->GetValue(RequestKind::kVersionCheck, ValueMode::kDataField, "update_type"), "1");
    model_->Request(RequestKind::kUpdateDescription);
    ASSERT_TRUE(mainView_.WaitFor(2));
    EXPECT_EQ(mainView_.Events()[1].code, Code(MainNotify::kUpdateDescriptionOk));
    const auto fetched = Requests("/web_v1/update.xml");
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0]["method"].asString(), "GET");
    EXPECT_EQ(mainView_.Events()[1].stored.at(Key(RequestKind::kUpdateDescription)), model_->GetValue(RequestKind::kUpdateDescription, ValueMode::kWholeText, ""));
}

}  // namespace
}  // namespace tarvel::core
