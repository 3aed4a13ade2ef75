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
    int Ask(const std::string& query, std::string* body) {
        return sim::PlainHttpRequest(std::stoi(model_->LocalApiPort()), "GET", "/api/get_ip_list?" + query, "", "",
                                     body, 20000);
    }
};

// One test: the library serves one port per process for the life of the process.
TEST_F(LocalApiSim, RefusedOrFailedListReachesTheLocalProgram) {
    SignIn();
    Json::Value empty;
    empty["email"] = testing::kDemoEmail;
    empty["remaining"] = 0;
    Set(empty);
    std::string body;
    Ask("num=1&code=US&type=json", &body);
    EXPECT_EQ(api::AnswerCode(body), "156") << body;
    EXPECT_FALSE(api::GetTopField(body, "msg").text.empty());
    const auto asked = Requests(api::path::kDatacenterList);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["form"]["size"].asString(), "1");
    EXPECT_EQ(asked[0]["form"]["country_code"].asString(), "US");
    ASSERT_TRUE(WaitForMain(2));
    EXPECT_EQ(NewMainCodes(), (std::vector<int>{notify::kQuotaUsedUp, notify::kLocalApiListFailed}));

    // A failed exchange: the program gets the failure text, which holds no request data.
    Json::Value drop;
    drop["path"] = api::path::kDatacenterList;
    drop["drop"] = true;
    Next(drop);
    Ask("num=2&type=txt", &body);
    EXPECT_EQ(body.rfind("url=" + ApiUrl(api::path::kDatacenterList) + ", error info=", 0), 0u) << body;
    EXPECT_EQ(body.find(model_->AccessToken()), std::string::npos);
    ASSERT_TRUE(WaitForMain(3));
    EXPECT_EQ(NewMainCodes().back(), notify::kLocalApiListFailed);
}

}  // namespace
}  // namespace tarvel::core
