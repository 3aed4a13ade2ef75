/*
 * Turns the model's notification codes into calls on the face and keeps the sign-in state between
 * them. OnMainNotify and OnLoginNotify first take the outcome stored for the code; main codes are
 * then offered to the forwarding session, apart from a few that need a case of their own before
 * it. The flags signingIn_, signedIn_ and signOut_ decide which calls are accepted, and
 * expiredUserId_ carries the account of an expired session over to the next sign-in. Nothing here
 * is locked, so the state relies on all calls coming from one thread.
 */
#include "core/client_flow.h"

#include "api/endpoints.h"
#include "api/envelope.h"
#include "forwarding/forwarding_model.h"
#include "services/credentials.h"
#include "services/logger.h"
#include "services/process_helpers.h"

namespace tarvel::core {

// The model as the forwarding session sees it, with each local API answer shown to the face on
// its way to the caller.
class CClientFlow::CFaceModel final : public forwarding::CModelForwarding<CModel> {
public:
    CFaceModel(std::shared_ptr<CModel> model, CClientFlow& flow) : CModelForwarding(std::move(model)), flow_(flow) {}

    // The model answers the caller first, then the face is told. answered_ is how OnMainNotify
    // learns, after BindApiBatch returns, that somebody was still waiting for the list.
    void AnswerLocalApi(const std::string& key, int status, const std::string& text) override {
        model_->AnswerLocalApi(key, status, text);
        flow_.answered_ = true;
        flow_.face_.ShowLocalApiAnswer(status, text);
    }

private:
    CClientFlow& flow_;
};

// The session is built on *forwardingModel_, so that member must stay declared before it: members
// are initialised in declaration order and destroyed in reverse, the session first. CFaceModel
// receives *this while the flow is still being built and may only store the reference in its
// constructor.
CClientFlow::CClientFlow(std::shared_ptr<CModel> model, IClientFace& face, forwarding::SessionCallbacks callbacks,
                         FlowOptions options)
    : model_(std::move(model)),
      face_(face),
      options_(std::move(options)),
      forwardingModel_(std::make_unique<CFaceModel>(model_, *this)),
      session_(std::make_unique<forwarding::CForwardingSession>(*forwardingModel_, std::move(callbacks))) {}

// Defined here because unique_ptr needs the complete CFaceModel to delete it, and the header only
// declares that class.
CClientFlow::~CClientFlow() = default;

void CClientFlow::Start() {
    model_->SetVersion(options_.version);
    model_->Request(RequestKind::kVersionCheck);
    model_->Request(RequestKind::kPublicIp);
    if (auto recovered = model_->TakeSystemProxyRecovery()) face_.ShowNotice(*recovered);
}

void CClientFlow::Ask(RequestKind kind, const ParamMap& params) { model_->Request(kind, params); }

// A failure that came with the outcome keeps its own kind and message, and kind is used only when
// there is none. The code is overwritten in both cases.
ServiceFailure CClientFlow::FailureOf(const Outcome& outcome, MainNotify code, RequestKind kind) {
    ServiceFailure failure = outcome.failure.value_or(ServiceFailure{});
    if (!outcome.failure) {
        failure.kind = kind;
        failure.message = "the request failed";
    }
    failure.code = code;
    return failure;
}

// Compares with RestartWord instead of literals, so the word written for a restart and the word
// read at the next start come from one place. OnHeartbeatRefusal sets the two reasons tested here.
TipPage TipPageFor(const std::string& startWord) {
    if (startWord == services::RestartWord(services::RestartReason::kSignedInElsewhere)) {
        return TipPage::kSignedInElsewhere;
    }
    if (startWord == services::RestartWord(services::RestartReason::kPlaceRefused)) return TipPage::kPlaceRefused;
    return TipPage::kNone;
}

// Works in two stages. The first switch holds codes for which the flow must act around the
// session's own handling, and each of them returns. All others go to the session, and those it
// consumes end there, so a case added to the second switch for such a code would not be reached.
void CClientFlow::OnMainNotify(MainNotify code) {
    using n = MainNotify;
    // The outcome that came with this notification; a code sent to a second slot of the same face
    // (the site configuration) comes without one.
    const Outcome outcome = model_->TakeOutcome(code).value_or(Outcome{});
    auto failed = [&](RequestKind kind) {
        // A refusal for the expired session is told once, as the session's expiry.
        if (outcome.failure && outcome.failure->sessionExpired()) return;
        face_.ShowFailure(FailureOf(outcome, code, kind));
    };
    switch (code) {
        case n::kAccountInfoFailed:
            // The session's result is ignored here, so the failure is shown whether or not the
            // session consumed the code.
            session_->OnMainNotify(code);
            failed(RequestKind::kAccountInfo);
            return;
        case n::kLocalApiListOk:
            // The session answers the waiting caller; a list nobody waits for any more binds nothing.
            if (!outcome.batch) return;
            // Cleared before BindApiBatch because the answer comes back during that call, through
            // CFaceModel::AnswerLocalApi. If the flag is still false afterwards, no caller was
            // waiting and the face is told so.
            answered_ = false;
            session_->BindApiBatch(*outcome.batch);
            if (!answered_) face_.ShowLocalApiUnanswered();
            return;
        case n::kWhitelistListOk: {
            session_->OnMainNotify(code);
            // ready_ is shared with the failure case below and is not reset, so the face hears of
            // the first time once per flow. If the first request fails without credentials,
            // ShowProxyAccountMissing gets true, and the list that arrives later gives
            // ShowProxyAccounts false.
            const bool firstTime = !ready_;
            ready_ = true;
            face_.ShowProxyAccounts(session_->HasProxyCredentials() ? session_->ProxyUser() : std::string(), firstTime);
            return;
        }
        default:
            break;
    }
    if (session_->OnMainNotify(code)) return;  // kExtractOk, kPortTableChanged, kAccountInfoOk
    switch (code) {
        case n::kVersionOk:
            OnVersion(outcome, true);
            break;
        case n::kVersionFailed:
            OnVersion(outcome, false);
            break;
        case n::kUpdateDescriptionOk:
            face_.ShowUpdate(model_->GetValue(RequestKind::kUpdateDescription, ValueMode::kWholeText, ""));
            break;
        case n::kUpdateDescriptionFailed: {
            const ServiceFailure failure = FailureOf(outcome, code, RequestKind::kUpdateDescription);
            face_.ShowUpdateCheckFailed(&failure);
            // A failed manifest fetch does not block the user: sign-in follows as it does after a
            // failed version check.
            face_.ShowLogin();
            break;
        }
        case n::kSiteConfigOk:
            api::SetSiteHost(model_->GetValue(RequestKind::kSiteConfig, ValueMode::kDataField, "frontend_domain"));
            break;
        case n::kPublicIpOk:
            face_.ShowPublicIp(model_->GetValue(RequestKind::kPublicIp, ValueMode::kTopField, "ip"));
            break;
        case n::kCountriesOk:
            face_.RefreshList(ListKind::kCountries);
            break;
        case n::kDatacenterListOk:
            face_.RefreshList(ListKind::kProxies);
            break;
        case n::kCountriesFailed:
            failed(RequestKind::kCountryList);
            break;
        case n::kPublicIpFailed:
            failed(RequestKind::kPublicIp);
            break;
        case n::kLocalApiListFailed:  // the model has already answered the local program
            failed(RequestKind::kLocalApiList);
            break;
        case n::kExtractFailed:
            failed(RequestKind::kExtract);
            break;
        case n::kDatacenterListFailed:
            failed(RequestKind::kDatacenterList);
            break;
        case n::kWhitelistListFailed:
            failed(RequestKind::kWhitelistList);
            // The lambda above showed nothing for this failure either. Leaving before ready_ is
            // touched means that a first time still to be announced is kept for the list that
            // follows the next sign-in.
            if (outcome.failure && outcome.failure->sessionExpired()) break;  // the next sign-in asks again
            // Credentials from an earlier list stay usable, so then the failure alone is shown and
            // the proxy account is not reported missing.
            if (!session_->HasProxyCredentials()) {
                const bool firstTime = !ready_;
                ready_ = true;
                face_.ShowProxyAccountMissing(firstTime);
            }
            break;
        case n::kSignedInElsewhere:
        case n::kPlaceRefused:
            OnHeartbeatRefusal(code, outcome);
            break;
        case n::kSignedOut:
            OnSignedOut(outcome);
            break;
        case n::kSessionExpired:
            OnSessionExpired(outcome);
            break;
        case n::kNotice:  // a file not saved, a damaged file set aside (the model logged it)
            if (!outcome.notice.empty()) face_.ShowNotice(outcome.notice);
            break;
        case n::kForwardsRestored:
            face_.ShowRestoreOutcomes(outcome.restored);
            break;
        default:
            break;  // unknown codes change nothing
    }
}

void CClientFlow::OnLoginNotify(LoginNotify code) {
    const Outcome outcome = model_->TakeOutcome(code).value_or(Outcome{});
    // The markers of the running sign-in are cleared before the face is called, so a face that
    // calls SignIn from inside its failure callback is not refused for a sign-in that is already
    // over.
    signingIn_ = false;
    std::optional<SessionExpiry> again = std::move(signingInAgain_);
    // Moving from an optional leaves it engaged, so without this reset a later, ordinary sign-in
    // failure would be reported as a failed sign-in after an expiry.
    signingInAgain_.reset();
    if (code == LoginNotify::kSignedIn) {
        OnSignedIn(outcome);
    } else if (code == LoginNotify::kFailed) {
        ServiceFailure failure = outcome.failure.value_or(ServiceFailure{});
        failure.kind = RequestKind::kLogin;
        if (again) {
            // The flow's own sign-in after the expiry failed: now the face asks for one.
            TARVEL_LOG(services::log::kWarn, "signing in again after the session expired failed: " + failure.LogText());
            // The face gets ShowSessionExpired a second time, now with signingInAgain false and
            // the cause, in place of ShowSignInFailed, so it hears of the expiry and the failure
            // together.
            again->signingInAgain = false;
            again->againFailed = failure;
            face_.ShowSessionExpired(*again);
            return;
        }
        face_.ShowSignInFailed(failure);
    }
}

// With installsUpdates, "0" leads to sign-in and any other type to the manifest, whose
// notification continues the path through ShowUpdate and OnUpdateResult. Without it, an empty type
// counts as current, the same as "0", and sign-in follows in every case.
void CClientFlow::OnVersion(const Outcome& outcome, bool ok) {
    if (!ok) {
        const ServiceFailure failure = FailureOf(outcome, MainNotify::kVersionFailed, RequestKind::kVersionCheck);
        face_.ShowUpdateCheckFailed(&failure);
        face_.ShowLogin();
        return;
    }
    const std::string type = model_->GetValue(RequestKind::kVersionCheck, ValueMode::kDataField, "update_type");
    if (options_.installsUpdates) {
        // Any type but "0" asks for the manifest (an answer without data too: then its fetch fails
        // and says so before sign-in).
        if (type == "0") {
            face_.ShowLogin();
        } else {
            model_->Request(RequestKind::kUpdateDescription);
        }
        return;
    }
    face_.ShowVersion(type.empty() || type == "0" ? VersionOutcome::kCurrent : VersionOutcome::kUpdateNotTaken);
    face_.ShowLogin();
}

// A refused call returns without a word; a caller that must know looks at SigningIn() afterwards,
// as OnSessionExpired does with the flag itself. The flag stays set until OnLoginNotify brings the
// result.
void CClientFlow::SignIn(const std::string& email, const std::string& password, bool remember) {
    if (signingIn_ || signedIn_ || signOut_) return;
    signInStarted_ = true;
    signingIn_ = true;
    signInEmail_ = email;
    model_->Login({{"email", email}, {"password", password}, {"type", "1"}}, {{"bPass", remember ? "1" : "0"}});
}

void CClientFlow::OnSignedIn(const Outcome& outcome) {
    // Must run before the session's OnSignedIn: that call restarts the saved forwards of the new
    // account, and stopping the old account's relays afterwards would stop these too.
    DecideExpiredRelays();
    session_->OnSignedIn();  // remaining IPs, heartbeat, restart of the saved forwards, whitelist
    // Set before the face is called, so that SignedIn() is already true inside ShowSignedIn.
    signedIn_ = true;
    SignedInAccount account;
    account.email = model_->GetValue(RequestKind::kLogin, ValueMode::kDataField, "email");
    account.accountId = model_->GetValue(RequestKind::kLogin, ValueMode::kDataField, "id");
    account.userId = model_->UserId();
    account.remainingIps = session_->RemainingText();
    account.remembered = outcome.remembered;
    face_.ShowSignedIn(account);
    ListRestoring();
}

void CClientFlow::ListRestoring() {
    // The model has published the saved forwards and restarts their relays on a thread of its
    // own; kForwardsRestored brings what became of each.
    const auto records =
        forwarding::ParseForwardRecords(model_->GetValue(RequestKind::kForwards, ValueMode::kWholeText, ""));
    std::vector<std::string> listens;
    for (const auto& record : records) {
        const auto addr = record.find("listenAddr");
        const auto port = record.find("listenPort");
        // A missing member becomes empty text and the entry is still listed: a record with only
        // listenPort 8000 gives ":8000". The face is called for an empty list too.
        listens.push_back((addr == record.end() ? std::string() : addr->second) + ":" +
                          (port == record.end() ? std::string() : port->second));
    }
    face_.ShowRestoring(listens);
}

// Called for two codes only, so whatever is not kSignedInElsewhere is kPlaceRefused. The restart
// reason set here decides which tip page TipPageFor picks at the next start.
void CClientFlow::OnHeartbeatRefusal(MainNotify code, const Outcome& outcome) {
    RunEnd end;
    const bool elsewhere = code == MainNotify::kSignedInElsewhere;
    end.reason = elsewhere ? EndReason::kSignedInElsewhere : EndReason::kPlaceRefused;
    end.message = outcome.failure ? outcome.failure->message : std::string();
    end.restart = elsewhere ? services::RestartReason::kSignedInElsewhere : services::RestartReason::kPlaceRefused;
    services::log::WriteCode(vocabulary::Number(code), end.message, __FILE__, __LINE__);
    face_.EndRun(end);
}

void CClientFlow::OnSessionExpired(const Outcome& outcome) {
    if (!signedIn_ || signOut_) return;  // a session no longer this face's, or one it is ending
    // Cleared at once for two reasons: a further expiry notification before the next sign-in is
    // dropped by the test above, and SignIn below would refuse to run while it is set.
    signedIn_ = false;
    // Kept now because after the next sign-in the model's UserId() is the new account's;
    // DecideExpiredRelays compares the two.
    expiredUserId_ = model_->UserId();
    // The heartbeat of the expired session ends; the next sign-in starts one of its own.
    model_->StopHeartbeat();
    SessionExpiry expiry;
    expiry.email = signInEmail_;
    expiry.message = outcome.failure ? outcome.failure->message : std::string();
    services::log::WriteCode(vocabulary::Number(MainNotify::kSessionExpired),
                             "the sign-in expired: " + (outcome.failure ? outcome.failure->LogText() : std::string()),
                             __FILE__, __LINE__);
    if (options_.signsInAgain) {
        const services::SavedLogin saved = services::LoadLogin();
        // The saved password serves only the account that was signed in. The e-mails are compared
        // exactly, so one typed in different letter case leaves the sign-in to the face.
        if (saved.remember && !saved.password.empty() && saved.email == signInEmail_) {
            expiry.signingInAgain = true;
            face_.ShowSessionExpired(expiry);
            SignIn(saved.email, saved.password, true);
            // SignIn returns nothing, so the flag tells whether it started. It does not start if,
            // for example, the face began a sign-out inside ShowSessionExpired. signingInAgain_
            // then makes OnLoginNotify report a failure as part of the expiry.
            if (signingIn_) {
                signingInAgain_ = expiry;
                return;
            }
            expiry.signingInAgain = false;  // it could not start: the face asks
        }
    }
    face_.ShowSessionExpired(expiry);
}

void CClientFlow::DecideExpiredRelays() {
    if (!expiredUserId_) return;
    const std::string before = *expiredUserId_;
    // Reset on both paths, so Expired() is false from here on. With "7" expired, a sign-in as "7"
    // returns on the next line and its relays go on; one as "9" stops them.
    expiredUserId_.reset();
    if (before == model_->UserId()) return;  // the same account: its restore keeps its relays
    // Another account: as after a sign-out, the relays of the one before stop and its proxy
    // account and lists are forgotten.
    TARVEL_LOG(services::log::kInfo, "another account signed in after the session expired: the relays of the account "
                                     "before stop");
    model_->EndAccountRelays();
    session_->ForgetAccount();
    face_.RefreshList(ListKind::kProxies);
}

bool CClientFlow::SignOut(AfterSignOut then) {
    if (signOut_) return false;
    // Not reset afterwards: from here SignIn is refused, an expiry is ignored and a second SignOut
    // returns false, until OnSignedOut ends the run.
    signOut_ = then;
    model_->StopHeartbeat();
    model_->Request(RequestKind::kLogout);
    return true;
}

void CClientFlow::OnSignedOut(const Outcome& outcome) {
    if (!signOut_) return;  // nobody here asked for it
    RunEnd end;
    end.reason = EndReason::kSignedOut;
    end.confirmed = outcome.confirmed;
    end.unconfirmed = outcome.failure;
    // For kExit the restart stays empty and the program closes. kUpdate is not among the reasons
    // TipPageFor looks for.
    if (*signOut_ == AfterSignOut::kRestart) end.restart = services::RestartReason::kUpdate;
    face_.EndRun(end);
}

void CClientFlow::OnUpdateResult(UpdateResult result) {
    // Each result leads either to sign-in or to the end of the run. All values are listed without
    // a default, so a compiler can warn when a new one is left out.
    switch (result) {
        case UpdateResult::kInstalled: {
            RunEnd end;
            end.reason = EndReason::kUpdated;
            end.restart = services::RestartReason::kUpdate;
            face_.EndRun(end);
            break;
        }
        case UpdateResult::kNothingToUpdate:
        case UpdateResult::kLater:
            face_.ShowLogin();
            break;
        case UpdateResult::kClosed: {
            RunEnd end;
            end.reason = EndReason::kClosed;
            face_.EndRun(end);
            break;
        }
        case UpdateResult::kCheckFailed:
            face_.ShowUpdateCheckFailed(nullptr);
            face_.ShowLogin();
            break;
    }
}

}  // namespace tarvel::core
