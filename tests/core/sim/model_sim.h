// A real CModel against the simulated service: private folders, a recording login view and main
// view, and sign-in with the demo account.
#pragma once

#include "core/model.h"
#include "core/model_support.h"
#include "integration/sim_fixture.h"
#include "support/env_override.h"
#include "support/wait_until.h"

namespace tarvel::testing {

inline constexpr const char* kDemoEmail = "demo@tarvel.test";
inline constexpr const char* kDemoPassword = "demo1234";

class CModelSim : public CSimFixture {
protected:
    void TearDown() override {
        if (model_) {
            model_->StopHeartbeat();
            EXPECT_TRUE(ReleaseAndWait(model_));
        }
    }

    std::shared_ptr<core::CModel> MakeModel(std::chrono::milliseconds heartbeat = std::chrono::seconds(300),
                                            common::IClock* clock = &common::SystemClock()) {
        core::ModelOptions options;
        options.heartbeatInterval = heartbeat;
        options.clock = clock;
        return MakeModel(std::move(options));
    }
    std::shared_ptr<core::CModel> MakeModel(core::ModelOptions options) {
        model_ = core::CModel::Create("tarvel", std::move(options));
        model_->Start();
        model_->SetVersion("1.0.0.5");
        loginView_.Attach(model_.get());
        mainView_.Attach(model_.get());
        model_->SetLoginView(&loginView_);
        model_->SetMainView(&mainView_);
        return model_;
    }

    static core::ParamMap SignInParams(const std::string& password = kDemoPassword) {
        return {{"email", kDemoEmail}, {"password", password}, {"type", "1"}};
    }

    // Signs in with the demo account and waits for everything a sign-in starts (the country list
    // and the site configuration, which also goes to the login view).
    void SignIn() {
        model_->Login(SignInParams(), {{"bPass", "1"}});
        ASSERT_TRUE(loginView_.WaitFor(2));  // signed in; site configuration
        ASSERT_TRUE(mainView_.WaitFor(2));   // country list; site configuration
        ASSERT_EQ(loginView_.Events()[0].code, Code(core::LoginNotify::kSignedIn));
        mainEventsBefore_ = mainView_.Events().size();
    }

    // Asks for the proxy account as the faces do after sign-in (the local API asks the service for
    // lists only once it is known) and counts the main-view codes from after its answer.
    void AskProxyAccount() {
        model_->Request(core::RequestKind::kWhitelistList, {{"status", "1"}, {"product_type", "25"}});
        ASSERT_TRUE(WaitForMain(1));
        ASSERT_TRUE(model_->ProxyAccountKnown());
        mainEventsBefore_ = mainView_.Events().size();
    }

    // Main-view codes that arrived after SignIn.
    std::vector<int> NewMainCodes() const {
        const std::vector<int> all = mainView_.Codes();
        return std::vector<int>(all.begin() + static_cast<long>(mainEventsBefore_), all.end());
    }
    bool WaitForMain(size_t newEvents) { return mainView_.WaitFor(mainEventsBefore_ + newEvents); }
    // Waits until the model's sign-in has ended (5 s at most); false when it still runs.
    bool SignInEnded() {
        return WaitUntil([this] { return !model_->SigningIn(); }, std::chrono::seconds(5));
    }
    CRecordingView::Event LastMain() const { return mainView_.Events().back(); }

    // An address to offer to local API callers, whatever the machine's adapters say.
    CEnvOverride localIp_{"TARVEL_LOCAL_IP", "127.0.0.1"};
    CModelFolders folders_;
    CRecordingView loginView_, mainView_;
    std::shared_ptr<core::CModel> model_;
    size_t mainEventsBefore_ = 0;
};

}  // namespace tarvel::testing
