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

// A key that is present with an empty value returns that empty value; def stands in only for a
// missing key.
std::string ValueOr(const ParamMap& map, const char* key, const char* def) {
    auto it = map.find(key);
    return it == map.end() ? def : it->second;
}

}  // namespace

// Both maps are copied into the operation, so the caller's maps need not outlive this call.
// RunLogin clears signingIn_ itself, on success as well as on failure.
void CModel::Login(const ParamMap& params, const ParamMap& options) {
    StartFlagged(signingIn_, [this, params, options] { RunLogin(params, options); });
}

// Tells the login view exactly once how the sign-in ended. It succeeds only when an answer came,
// its code is success, and its data holds a non-empty access_token and a non-empty id. Every other
// way out fills outcome.failure and leaves the telling to the block at the end.
void CModel::RunLogin(const ParamMap& params, const ParamMap& options) {
    const std::string host = services::ApiHost();
    Outcome outcome;
    outcome.asked = RequestKind::kLogin;
    // Starts from a fresh ServiceFailure, so nothing of an earlier one remains. The notification
    // code stays unset, as for every sign-in failure.
    auto fail = [&outcome](FailureKind kind, const std::string& message) {
        outcome.failure = ServiceFailure{};
        outcome.failure->kind = RequestKind::kLogin;
        outcome.failure->failure = kind;
        outcome.failure->message = message;
    };
    if (host.empty()) {
        fail(FailureKind::kNoAnswer, "no service address: this build names no API host; set TARVEL_API_HOST");
    } else {
        api::CLoginFunction request(appName_);
        std::string answer;
        if (!request.Login(answer, params, CommonParams())) {
            outcome.failure = NoAnswerFailure(RequestKind::kLogin, api::LastExchange(), host);  // nothing stored
        } else {
            // Stored before it is judged, so the store holds a refused answer too.
            StoreResponse(RequestKind::kLogin, answer);
            const api::FieldResult token = api::GetDataField(answer, "access_token");
            const api::FieldResult id = api::GetDataField(answer, "id");
            if (!api::IsSuccess(answer)) {
                outcome.failure = AnswerFailure(RequestKind::kLogin, answer, api::LastExchange().status);
                // AnswerFailure's wording is refined for the sign-in. A refusal keeps the
                // service's own message; code "156" without one becomes "... without a message
                // (code 156)". An answer without a code names the host instead: status 502 gives
                // "answered HTTP 502", status 200 gives "could not be read".
                if (outcome.failure->refused() && outcome.failure->message.empty()) {
                    outcome.failure->message =
                        "the service refused the sign-in without a message (code " + outcome.failure->serviceCode + ")";
                } else if (!outcome.failure->refused()) {
                    const long status = api::LastExchange().status;
                    outcome.failure->message = status != 200
                                                   ? "the service at " + host + " answered HTTP " + std::to_string(status)
                                                   : "the answer of the service at " + host + " could not be read";
                }
            } else if (!token.found || token.text.empty() || !id.found || id.text.empty()) {
                // Without them every later request would be refused.
                fail(FailureKind::kUnreadable, std::string("the service's sign-in answer lacks the ") +
                                                   (!token.found || token.text.empty() ? "access token" : "user id"));
            } else {
                // The session is filled before the notification and the two requests started
                // below, so whatever follows from them finds the token and id in place.
                session_.SignedIn(token.text, id.text);
                // A failed save does not undo the sign-in: it only leads to the notice below.
                // Missing entries are saved as an empty email or password, and a missing bPass as
                // "0".
                outcome.remembered = services::SaveLogin(ValueOr(params, "email", ""), ValueOr(params, "password", ""),
                                                         ValueOr(options, "bPass", "0"));
                // Read before outcome is moved into the notification; its contents are not to be
                // relied on afterwards.
                const bool remembered = outcome.remembered;
                NotifyLogin(LoginNotify::kSignedIn, std::move(outcome));
                if (!remembered) {
                    Notice(std::string("the sign-in was not remembered: ") + services::kUserIniName +
                           " could not be written in " + platform::ProgramFolder());
                }
                StartCountryList();
                StartSiteConfig();
                signingIn_.store(false);
            }
        }
    }
    // Empty after a successful sign-in, which has already sent its notification and cleared the
    // flag.
    if (outcome.failure) {
        TARVEL_LOG(services::log::kError, "sign-in failed: " + outcome.failure->LogText());
        // Ended before it is told: the user's retry as soon as the failure is shown is sent.
        signingIn_.store(false);
        NotifyLogin(LoginNotify::kFailed, std::move(outcome));
    }
}

void CModel::StartSiteConfig() {
    Launch([this](std::stop_token) { RunSiteConfig(); });
}

// code starts as the failure and changes only on a success answer, so a missing answer and a
// refused one end in the same notification and differ only in outcome.failure.
void CModel::RunSiteConfig() {
    api::CMainFunction request;
    std::string answer;
    MainNotify code = MainNotify::kSiteConfigFailed;
    Outcome outcome;
    outcome.asked = RequestKind::kSiteConfig;
    if (!request.SiteConfig(answer, CommonParams())) {
        outcome.failure = NoAnswerFailure(RequestKind::kSiteConfig, api::LastExchange(), services::ApiHost());
    } else {
        StoreResponse(RequestKind::kSiteConfig, answer);
        if (api::IsSuccess(answer)) {
            code = MainNotify::kSiteConfigOk;
        } else {
            outcome.failure = AnswerFailure(RequestKind::kSiteConfig, answer, api::LastExchange().status);
        }
    }
    if (outcome.failure) outcome.failure->code = code;
    // The login window may be the one showing when the configuration arrives (it carries nothing
    // there that the store does not hold).
    NotifyMain(code, std::move(outcome));
    // The outcome has gone to the main view, so the login view gets the bare code. When Notified
    // yields null, there is no login view to tell.
    if (IView* login = Notified(loginView_)) login->OnMainNotify(code, 0);
}

// Every path ends the local session and sends kSignedOut; only confirmed and failure differ.
void CModel::RunLogout() {
    api::CMainFunction request;
    std::string answer;
    Outcome outcome;
    outcome.asked = RequestKind::kLogout;
    // Whatever the outcome, the views go on; they say whether the service took note. Only the
    // service's own envelope confirms: an error page or garbage from something in between does not.
    if (!request.Logout(answer, CommonParams())) {
        outcome.failure = NoAnswerFailure(RequestKind::kLogout, api::LastExchange(), services::ApiHost());
    } else if (api::AnswerCode(answer).empty() || api::LastExchange().status != 200) {
        outcome.failure = AnswerFailure(RequestKind::kLogout, answer, api::LastExchange().status);
        // An answer with a code gets here only when its status was not 200, yet AnswerFailure
        // calls it refused. It is turned into an unreadable one: a body with code "200" under HTTP
        // 500 is reported as "the service answered HTTP 500".
        if (outcome.failure->refused()) {
            outcome.failure->failure = FailureKind::kUnreadable;
            outcome.failure->message = "the service answered HTTP " + std::to_string(api::LastExchange().status);
        }
    }
    // Under HTTP 200 any non-empty code confirms, not just success: a session the service had
    // already dropped counts as signed out.
    outcome.confirmed = !outcome.failure;
    signedIn_.store(false);
    remainingIps_.store(-1);
    // The empty port matches whichever one is in use, and true runs the restore on this thread, so
    // it has been attempted before the views hear of the sign-out.
    SystemProxyPortGone({}, true);  // signed out: no port of ours serves the desktop any more
    if (outcome.failure) {
        TARVEL_LOG(services::log::kWarn, "sign-out not confirmed: " + outcome.failure->LogText() +
                                             "; the local session ends anyway");
    }
    if (outcome.failure) outcome.failure->code = MainNotify::kSignedOut;
    NotifyMain(MainNotify::kSignedOut, std::move(outcome));
}

}  // namespace tarvel::core
