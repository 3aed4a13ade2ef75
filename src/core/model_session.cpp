// The session with the service: sign-in, site configuration and sign-out.
#include "api/endpoints.h"
#include "api/envelope.h"
#include "api/transport.h"
#include "core/model.h"
#include "platform/paths.h"
#include "services/credentials.h"
#include "services/logger.h"
#include "services/settings.h"

namespace tarvel::core {
namespace {

std::string ValueOr(const ParamMap& map, const char* key, const char* def) {
    auto it = map.find(key);
    return it == map.end() ? def : it->second;
}

}  // namespace

void CModel::Login(const ParamMap& params, const ParamMap& options) {
    StartFlagged(signingIn_, [this, params, options] { RunLogin(params, options); });
}

void CModel::RunLogin(const ParamMap& params, const ParamMap& options) {
    const std::string host = services::ApiHost();
    std::string failure;
    bool refused = false;
    signInSaved_.store(false);
    if (host.empty()) {
        failure = "no service address: this build names no API host; set TARVEL_API_HOST";
    } else {
        api::CLoginFunction request(appName_);
        std::string answer;
        if (!request.Login(answer, params, CommonParams())) {
            failure = api::DescribeFailure(api::LastExchange(), host);  // nothing stored
        } else {
            StoreResponse(RequestKind::kLogin, answer);
            const std::string code = api::AnswerCode(answer);
            const api::FieldResult token = api::GetDataField(answer, "access_token");
            const api::FieldResult id = api::GetDataField(answer, "id");
            if (code.empty()) {
                const long status = api::LastExchange().status;
                failure = status != 200 ? "the service at " + host + " answered HTTP " + std::to_string(status)
                                        : "the answer of the service at " + host + " could not be read";
            } else if (code != answer::kSuccess) {
                // The service's own words, as the login window has always shown them.
                const std::string message = api::GetTopField(answer, "msg").text;
                failure = message.empty() ? "the service refused the sign-in without a message (code " + code + ")"
                                          : message;
                refused = true;
            } else if (!token.found || token.text.empty() || !id.found || id.text.empty()) {
                // Without them every later request would be refused.
                failure = std::string("the service's sign-in answer lacks the ") +
                          (!token.found || token.text.empty() ? "access token" : "user id");
            } else {
                session_.SignedIn(token.text, id.text);
                NotifyLogin(LoginNotify::kSignedIn);
                const bool saved = services::SaveLogin(ValueOr(params, "email", ""), ValueOr(params, "password", ""),
                                                       ValueOr(options, "bPass", "0"));
                signInSaved_.store(saved);
                if (!saved) {
                    Notice(std::string("the sign-in was not remembered: ") + services::kUserIniName +
                           " could not be written in " + platform::ProgramFolder());
                }
                StartCountryList();
                StartSiteConfig();
            }
        }
    }
    if (!failure.empty()) {
        TARVEL_LOG(services::log::kError, "sign-in failed: " + failure);
        session_.SetSignInFailure(failure);
        signInRefused_.store(refused);
        NotifyLogin(LoginNotify::kFailed);
    }
    signingIn_.store(false);
}

void CModel::StartSiteConfig() {
    Launch([this](std::stop_token) { RunSiteConfig(); });
}

void CModel::RunSiteConfig() {
    api::CMainFunction request;
    std::string answer;
    MainNotify code = MainNotify::kSiteConfigFailed;
    if (request.SiteConfig(answer, CommonParams())) {
        StoreResponse(RequestKind::kSiteConfig, answer);
        if (api::IsSuccess(answer)) code = MainNotify::kSiteConfigOk;
    }
    // The login window may be the one showing when the configuration arrives.
    NotifyMain(code);
    if (IView* login = Notified(loginView_)) login->OnMainNotify(code, 0);
}

void CModel::RunLogout() {
    api::CMainFunction request;
    std::string answer;
    // Whatever the outcome, the views go on; they say whether the service took note.
    const bool answered = request.Logout(answer, CommonParams());
    signOutConfirmed_.store(answered);
    signedIn_.store(false);
    remainingIps_.store(-1);
    if (!answered) {
        TARVEL_LOG(services::log::kWarn, "sign-out not confirmed: " +
                                             api::DescribeFailure(api::LastExchange(), services::ApiHost()) +
                                             "; the local session ends anyway");
    }
    NotifyMain(MainNotify::kSignedOut);
}

}  // namespace tarvel::core
