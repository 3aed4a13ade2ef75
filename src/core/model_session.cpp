// The session with the service: sign-in, account information, site configuration, version check,
// sign-out, and the update description that a version answer points at.
#include "api/endpoints.h"
#include "api/envelope.h"
#include "api/transport.h"
#include "core/model.h"
#include "services/credentials.h"

namespace tarvel::core {
namespace {

std::string ValueOr(const ParamMap& map, const char* key, const char* def) {
    auto it = map.find(key);
    return it == map.end() ? def : it->second;
}

}  // namespace

void CModel::Login(const ParamMap& params, const ParamMap& options) {
    StartFlagged(signingIn_, loginThread_, [params, options](std::shared_ptr<CModel> m) { m->RunLogin(params, options); });
}

void CModel::RunLogin(const ParamMap& params, const ParamMap& options) {
    api::CLoginFunction request(appName_);
    std::string answer;
    if (!request.Login(answer, params, CommonParams())) {
        NotifyLogin(login_notify::kFailed);  // nothing stored: the last answer stays readable
    } else {
        StoreResponse(kLogin, answer);
        if (!api::IsSuccess(answer)) {
            NotifyLogin(login_notify::kFailed);
        } else {
            const api::FieldResult token = api::GetDataField(answer, "access_token");
            const api::FieldResult id = api::GetDataField(answer, "id");
            {
                std::lock_guard hold(stateMutex_);
                if (token.found) accessToken_ = token.text;
                if (id.found) userId_ = id.text;
            }
            NotifyLogin(login_notify::kSignedIn);
            services::SaveLogin(ValueOr(params, "email", ""), ValueOr(params, "password", ""),
                                ValueOr(options, "bPass", "0"));
            StartCountryList();
            StartSiteConfig();
        }
    }
    signingIn_.store(false);
}

void CModel::RunAccountInfo() {
    api::CMainFunction request;
    std::string answer;
    if (!request.UserInfo(answer, CommonParams())) {
        NotifyMain(notify::kAccountInfoFailed);
    } else {
        StoreResponse(kAccountInfo, answer);
        NotifyMain(api::IsSuccess(answer) ? notify::kAccountInfoOk : notify::kAccountInfoFailed);
    }
    accountInfoRunning_.store(false);
}

void CModel::StartSiteConfig() {
    StartThread(siteConfigThread_, [](std::shared_ptr<CModel> m) { m->RunSiteConfig(); });
}

void CModel::RunSiteConfig() {
    api::CMainFunction request;
    std::string answer;
    int code = notify::kSiteConfigFailed;
    if (request.SiteConfig(answer, CommonParams())) {
        StoreResponse(kSiteConfig, answer);
        if (api::IsSuccess(answer)) code = notify::kSiteConfigOk;
    }
    // The login window may be the one showing when the configuration arrives.
    NotifyMain(code);
    if (IView* login = LoginView()) login->OnMainNotify(code, 0);
}

void CModel::RunVersionCheck() {
    api::CMainFunction request;
    std::string answer;
    if (!request.Version(answer, CommonParams())) {
        NotifyMain(notify::kVersionFailed);
        return;
    }
    StoreResponse(kVersionCheck, answer);
    NotifyMain(api::IsSuccess(answer) ? notify::kVersionOk : notify::kVersionFailed);
}

void CModel::RunLogout() {
    api::CMainFunction request;
    std::string answer;
    request.Logout(answer, CommonParams());  // whatever the outcome, the views go on
    NotifyMain(notify::kSignedOut);
}

void CModel::RunUpdateDescription(const std::string& url) {
    // The manifest decides which files are installed: it is only taken over verified HTTPS.
    std::string answer;
    if (url.rfind("https://", 0) != 0 || !api::HttpRequest(answer, url, std::string())) {
        NotifyMain(notify::kUpdateDescriptionFailed);
        return;
    }
    StoreResponse(kUpdateDescription, answer);
    NotifyMain(notify::kUpdateDescriptionOk);
}

}  // namespace tarvel::core
