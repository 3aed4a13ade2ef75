#include "core/client_flow.h"

#include "api/endpoints.h"
#include "api/envelope.h"
#include "forwarding/forwarding_model.h"
#include "services/logger.h"

namespace tarvel::core {

// The model as the forwarding session sees it, with each local API answer shown to the face on
// its way to the caller.
class CClientFlow::CFaceModel final : public forwarding::IForwardingModel {
public:
    CFaceModel(std::shared_ptr<CModel> model, CClientFlow& flow) : model_(std::move(model)), flow_(flow) {}

    void Request(RequestKind kind, const TextMap& params) override { model_.Request(kind, params); }
    std::string GetValue(RequestKind kind, ValueMode mode, const std::string& key) override {
        return model_.GetValue(kind, mode, key);
    }
    void SaveForwards(bool skipAdd, const std::string& recordsJson, const TextMap& fields) override {
        model_.SaveForwards(skipAdd, recordsJson, fields);
    }
    void AnswerLocalApi(const std::string& key, int status, const std::string& text) override {
        model_.AnswerLocalApi(key, status, text);
        flow_.answered_ = true;
        flow_.face_.ShowLocalApiAnswer(status, text);
    }
    std::optional<forwarding::LocalApiBatch> TakeLocalApiBatch() override { return model_.TakeLocalApiBatch(); }
    bool LocalApiAwaited(const std::string& key) override { return model_.LocalApiAwaited(key); }
    std::string FirstFreePort() override { return model_.FirstFreePort(); }
    void ApplyPortEntry(const TextMap& entry) override { model_.ApplyPortEntry(entry); }
    std::string LocalIp() override { return model_.LocalIp(); }
    std::string LocalApiAddress() override { return model_.LocalApiAddress(); }
    uint16_t FirstPort() override { return model_.FirstPort(); }
    int PortCount() override { return model_.PortCount(); }
    forwarding::PortAvailability ScanPortRange() override { return model_.ScanPortRange(); }
    void SaveForwardBatch(std::vector<forwarding::ForwardRecord> newest) override {
        model_.SaveForwardBatch(std::move(newest));
    }
    void ApplyPortEntries(const std::vector<TextMap>& entries) override { model_.ApplyPortEntries(entries); }

private:
    forwarding::CModelForwarding<CModel> model_;
    CClientFlow& flow_;
};

CClientFlow::CClientFlow(std::shared_ptr<CModel> model, IClientFace& face, forwarding::SessionCallbacks callbacks,
                         FlowOptions options)
    : model_(std::move(model)),
      face_(face),
      options_(std::move(options)),
      forwardingModel_(std::make_unique<CFaceModel>(model_, *this)),
      session_(std::make_unique<forwarding::CForwardingSession>(*forwardingModel_, std::move(callbacks))) {}

CClientFlow::~CClientFlow() = default;

void CClientFlow::Start() {
    model_->SetVersion(options_.version);
    model_->Request(RequestKind::kVersionCheck);
    model_->Request(RequestKind::kPublicIp);
}

void CClientFlow::Ask(RequestKind kind, const ParamMap& params) {
    askedWith_[kind] = model_->GetValue(kind, ValueMode::kWholeText, "");
    model_->Request(kind, params);
}

ServiceFailure CClientFlow::Failure(std::optional<MainNotify> code, RequestKind kind) {
    ServiceFailure failure;
    failure.code = code;
    failure.kind = kind;
    failure.answer = model_->GetValue(kind, ValueMode::kWholeText, "");
    const auto asked = askedWith_.find(kind);
    const bool unchanged = asked != askedWith_.end() && asked->second == failure.answer;
    failure.refused = !failure.answer.empty() && !api::IsSuccess(failure.answer) && !unchanged;
    failure.message = model_->GetValue(kind, ValueMode::kTopField, "msg");
    failure.serviceCode = model_->GetValue(kind, ValueMode::kTopField, "code");
    if (!failure.refused) failure.why = model_->ExchangeFailure(kind);
    return failure;
}

void CClientFlow::OnMainNotify(MainNotify code) {
    using n = MainNotify;
    switch (code) {
        case n::kAccountInfoFailed:
            session_->OnMainNotify(code);
            face_.ShowFailure(Failure(code, RequestKind::kAccountInfo));
            return;
        case n::kLocalApiListOk:
            // The session answers the waiting caller; a list nobody waits for any more binds nothing.
            answered_ = false;
            session_->OnMainNotify(code);
            if (!answered_) face_.ShowLocalApiUnanswered();
            return;
        case n::kWhitelistListOk: {
            session_->OnMainNotify(code);
            const bool firstTime = !ready_;
            ready_ = true;
            face_.ShowProxyAccounts(session_->HasProxyCredentials() ? session_->ProxyUser() : std::string(), firstTime);
            return;
        }
        default:
            break;
    }
    if (session_->OnMainNotify(code)) return;  // 12, 22, 29 and the forwarding's other codes
    switch (code) {
        case n::kVersionOk:
            OnVersion(true);
            break;
        case n::kVersionFailed:
            OnVersion(false);
            break;
        case n::kUpdateDescriptionOk:
            face_.ShowUpdate(model_->GetValue(RequestKind::kUpdateDescription, ValueMode::kWholeText, ""));
            break;
        case n::kUpdateDescriptionFailed: {
            const ServiceFailure failure = Failure(code, RequestKind::kUpdateDescription);
            face_.ShowUpdateCheckFailed(&failure);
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
            face_.ShowFailure(Failure(code, RequestKind::kCountryList));
            break;
        case n::kPublicIpFailed:
            face_.ShowFailure(Failure(code, RequestKind::kPublicIp));
            break;
        case n::kLocalApiListFailed:  // the model has already answered the local program
            face_.ShowFailure(Failure(code, RequestKind::kLocalApiList));
            break;
        case n::kExtractFailed:
            face_.ShowFailure(Failure(code, RequestKind::kExtract));
            break;
        case n::kDatacenterListFailed:
            face_.ShowFailure(Failure(code, RequestKind::kDatacenterList));
            break;
        case n::kWhitelistListFailed:
            face_.ShowFailure(Failure(code, RequestKind::kWhitelistList));
            if (!session_->HasProxyCredentials()) {
                const bool firstTime = !ready_;
                ready_ = true;
                face_.ShowProxyAccountMissing(firstTime);
            }
            break;
        case n::kSignedInElsewhere:
        case n::kPlaceRefused:
            OnHeartbeatRefusal(code);
            break;
        case n::kSignedOut:
            OnSignedOut();
            break;
        case n::kNotice:  // a file not saved, a damaged file set aside (the model logged it)
            for (const std::string& text : model_->TakeNotices()) face_.ShowNotice(text);
            break;
        case n::kForwardsRestored:
            face_.ShowRestoreOutcomes(model_->RestoreOutcomes());
            break;
        default:
            break;  // unknown codes change nothing
    }
}

void CClientFlow::OnLoginNotify(LoginNotify code) {
    if (code == LoginNotify::kSignedIn) {
        OnSignedIn();
    } else if (code == LoginNotify::kFailed) {
        face_.ShowSignInFailed(Failure(std::nullopt, RequestKind::kLogin), model_->SignInRefused(),
                               model_->SignInFailure());
    }
}

void CClientFlow::OnVersion(bool ok) {
    if (!ok) {
        const ServiceFailure failure = Failure(MainNotify::kVersionFailed, RequestKind::kVersionCheck);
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

void CClientFlow::SignIn(const std::string& email, const std::string& password, bool remember) {
    if (signInStarted_ || signOut_) return;
    signInStarted_ = true;
    model_->Login({{"email", email}, {"password", password}, {"type", "1"}}, {{"bPass", remember ? "1" : "0"}});
}

void CClientFlow::OnSignedIn() {
    session_->OnSignedIn();  // remaining IPs, heartbeat, restart of the saved forwards, whitelist
    signedIn_ = true;
    SignedInAccount account;
    account.email = model_->GetValue(RequestKind::kLogin, ValueMode::kDataField, "email");
    account.accountId = model_->GetValue(RequestKind::kLogin, ValueMode::kDataField, "id");
    account.userId = model_->UserId();
    account.remainingIps = session_->RemainingText();
    face_.ShowSignedIn(account);
    ListRestoring();
}

void CClientFlow::ListRestoring() {
    // The model has published the saved forwards and restarts their relays on a thread of its
    // own; notification 41 brings what became of each.
    const auto records =
        forwarding::ParseForwardRecords(model_->GetValue(RequestKind::kForwards, ValueMode::kWholeText, ""));
    std::vector<std::string> listens;
    for (const auto& record : records) {
        const auto addr = record.find("listenAddr");
        const auto port = record.find("listenPort");
        listens.push_back((addr == record.end() ? std::string() : addr->second) + ":" +
                          (port == record.end() ? std::string() : port->second));
    }
    face_.ShowRestoring(listens);
}

void CClientFlow::OnHeartbeatRefusal(MainNotify code) {
    RunEnd end;
    const bool elsewhere = code == MainNotify::kSignedInElsewhere;
    end.reason = elsewhere ? EndReason::kSignedInElsewhere : EndReason::kPlaceRefused;
    end.message = model_->GetValue(RequestKind::kHeartbeat, ValueMode::kTopField, "msg");
    end.restart = RunEnd::Restart{false, elsewhere ? 1 : 2};  // "change", "change1"
    services::log::WriteCode(vocabulary::Number(code), end.message, __FILE__, __LINE__);
    face_.EndRun(end);
}

bool CClientFlow::SignOut(AfterSignOut then) {
    if (signOut_) return false;
    signOut_ = then;
    model_->StopHeartbeat();
    model_->Request(RequestKind::kLogout);
    return true;
}

void CClientFlow::OnSignedOut() {
    if (!signOut_) return;  // nobody here asked for it
    RunEnd end;
    end.reason = EndReason::kSignedOut;
    end.confirmed = model_->SignOutConfirmed();
    if (*signOut_ == AfterSignOut::kRestart) end.restart = RunEnd::Restart{true, 0};  // "update"
    face_.EndRun(end);
}

void CClientFlow::OnUpdateResult(UpdateResult result) {
    switch (result) {
        case UpdateResult::kInstalled: {
            RunEnd end;
            end.reason = EndReason::kUpdated;
            end.restart = RunEnd::Restart{true, 0};
            face_.EndRun(end);
            break;
        }
        case UpdateResult::kNothingToUpdate:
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
