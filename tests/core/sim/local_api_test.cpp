// A local program asks the local HTTP API library for proxies: the library calls the model's
// request handler, the model asks the service, and a refused or failed list goes back to the
// program as it is.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/endpoints.h"
#include "api/envelope.h"
#include "model_sim.h"

// The local API library serves on a thread of its own until the process ends; the leak checker's
// pass at exit stops on that thread (sanitizer builds only), so it is left out here.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace tarvel::core {
namespace {

using testing::Code;
using testing::Key;
using testing::ReleaseAndWait;

class LocalApiSim : public testing::CModelSim {
protected:
    void SetUp() override {
        CModelSim::SetUp();
        const std::string library = std::string(TARVEL_BIN_DIR) + "/libhttpServer.so";
        if (!std::filesystem::exists(library)) GTEST_SKIP() << "local API library not built";
        ModelOptions options;
        options.localApiLibrary = library;
        model_ = CModel::Create("tarvel", options);
        model_->Start();
        model_->SetVersion("1.0.0.5");
        mainView_.Attach(model_.get());
        loginView_.Attach(model_.get());
        model_->SetMainView(&mainView_);
        model_->SetLoginView(&loginView_);
        CController::Instance()->SetModel(model_);
    }
    void TearDown() override {
        CController::Instance()->SetModel(nullptr);
        CModelSim::TearDown();
    }

    // GET /api/get_ip_list on the model's local API port, as a local program does.
    int Ask(const std::string& query, std::string* body, int timeoutMs = 20000) {
        return sim::PlainHttpRequest(std::stoi(model_->LocalApiPort()), "GET", "/api/get_ip_list?" + query, "", "",
                                     body, timeoutMs);
    }
};

// Refusals and failures reach the program as JSON errors with a non-200 status, and the same
// request asked again right after its answer is served at once, not held for the 60 s time-out.
TEST_F(LocalApiSim, RefusedOrFailedListReachesTheLocalProgramAndARepeatIsServedAtOnce) {
    SignIn();
    AskProxyAccount();
    Json::Value empty;
    empty["email"] = testing::kDemoEmail;
    empty["remaining"] = 0;
    Set(empty);
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        std::string body;
        // A repeat that waited for the library's 60 s time-out would fail this short limit.
        EXPECT_EQ(Ask("num=1&code=US&type=json", &body, 5000), 502);
        Json::Value answer;
        ASSERT_TRUE(Json::Reader().parse(body, answer)) << body;
        EXPECT_EQ(answer["error"].asString(), "refused by the service");
        EXPECT_EQ(answer["code"].asString(), "156");
        EXPECT_EQ(answer["detail"].asString(), "Your IP balance is used up, please renew");
    }
    const auto asked = Requests(api::path::kDatacenterList);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0]["form"]["size"].asString(), "1");
    EXPECT_EQ(asked[0]["form"]["country_code"].asString(), "US");
    ASSERT_TRUE(WaitForMain(6));
    EXPECT_EQ(NewMainCodes(), (std::vector<int>{Code(MainNotify::kQuotaUsedUp), Code(MainNotify::kLocalApiListFailed), Code(MainNotify::kQuotaUsedUp),
                                                Code(MainNotify::kLocalApiListFailed), Code(MainNotify::kQuotaUsedUp),
                                                Code(MainNotify::kLocalApiListFailed)}));
    // What the views read names the refusal, never a list.
    EXPECT_EQ(model_->GetValue(RequestKind::kLocalApiList, ValueMode::kTopField, "code"), "156");

    // A failed exchange: a JSON error that names what happened, never curl's text.
    struct Case {
        Json::Value override;
        std::string error, detail;
    };
    Json::Value drop, http, garbage;
    drop["path"] = http["path"] = garbage["path"] = api::path::kDatacenterList;
    drop["drop"] = true;
    http["status"] = 500;
    http["body"] = "Internal Server Error";
    garbage["body"] = "<html>";
    const std::vector<Case> cases = {
        {drop, "the service could not be reached", "closed the connection without an answer"},
        {http, "the service's answer was not understood", "the service answered HTTP 500"},
        {garbage, "the service's answer was not understood", "the service's answer could not be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        Next(c.override);
        std::string body;
        EXPECT_EQ(Ask("num=2&type=txt", &body, 20000), 502);
        Json::Value answer;
        ASSERT_TRUE(Json::Reader().parse(body, answer)) << body;
        EXPECT_EQ(answer["error"].asString(), c.error) << body;
        EXPECT_NE(answer["detail"].asString().find(c.detail), std::string::npos) << body;
        EXPECT_EQ(body.find("url="), std::string::npos) << body;
        EXPECT_EQ(body.find(model_->AccessToken()), std::string::npos);
    }
}

// A request nobody waits for any more (its caller had the library's time-out answer) is not
// carried out: no list is asked of the service, no IP is spent.
TEST_F(LocalApiSim, ARequestWhoseCallerGaveUpIsNotCarriedOut) {
    SignIn();
    AskProxyAccount();
    const int before = State()["remaining"][testing::kDemoEmail].asInt();
    // The library never handed this key out, exactly as after its 504 it forgets the key.
    model_->ServeLocalApiList({{"status", "1"}, {"country_code", "US"}, {"product_type", "25"}, {"size", "3"}, {"ip", ""}},
                              "3|US", "json");
    // A request that does have a caller is served after it, so the first one has run its course.
    std::string body;
    Json::Value refuse;
    refuse["path"] = api::path::kDatacenterList;
    refuse["code"] = "10004";
    Next(refuse);
    EXPECT_EQ(Ask("num=1&code=XX", &body, 5000), 502) << body << " port " << model_->LocalApiPort();
    EXPECT_EQ(Requests(api::path::kDatacenterList).size(), 1u);
    EXPECT_EQ(State()["remaining"][testing::kDemoEmail].asInt(), before);
    EXPECT_FALSE(model_->TakeOutcome(MainNotify::kLocalApiListOk).has_value());
}

}  // namespace
}  // namespace tarvel::core
