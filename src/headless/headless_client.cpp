#include "headless/headless_client.h"

#include <json/json.h>
#include <signal.h>

#include <algorithm>

#include "vocabulary/vocabulary.h"
#include "forwarding/engine_binding.h"
#include "forwarding/forwarding_model.h"
#include "forwarding/saved_forwards.h"
#include "headless/step_report.h"
#include "platform/paths.h"
#include "services/logger.h"
#include "services/settings.h"

namespace tarvel::headless {

namespace {

constexpr std::chrono::milliseconds kTick{200};

const char* SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "a stop signal";
    }
}

std::string Get(const forwarding::TextMap& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// The addresses of a local API answer: one per line (type "txt") or {"data": [{"listenAddr"}]}.
std::vector<std::string> AnswerAddresses(const std::string& answer) {
    std::vector<std::string> addresses;
    Json::Value root;
    if (!answer.empty() && answer.front() == '{' && Json::Reader().parse(answer, root) && root.isObject()) {
        for (const Json::Value& row : root["data"]) {
            if (row.isObject() && row["listenAddr"].isString()) addresses.push_back(row["listenAddr"].asString());
        }
        return addresses;
    }
    size_t pos = 0;
    for (size_t nl; (nl = answer.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        if (nl > pos) addresses.push_back(answer.substr(pos, nl - pos));
    }
    if (pos < answer.size()) addresses.push_back(answer.substr(pos));
    return addresses;
}

}  // namespace

// The model as the forwarding session sees it, with the local API answers reported on their way
// to the caller.
class CHeadlessClient::CReportingModel final : public forwarding::IForwardingModel {
public:
    CReportingModel(std::shared_ptr<core::CModel> model, CHeadlessClient& client)
        : model_(std::move(model)), client_(client) {}

    void Request(core::RequestKind kind, const TextMap& params) override { model_.Request(kind, params); }
    std::string GetValue(core::RequestKind kind, core::ValueMode mode, const std::string& key) override { return model_.GetValue(kind, mode, key); }
    void SaveForwards(bool skipAdd, const std::string& recordsJson, const TextMap& fields) override {
        model_.SaveForwards(skipAdd, recordsJson, fields);
    }
    void AnswerLocalApi(const std::string& key, int status, const std::string& text) override {
        model_.AnswerLocalApi(key, status, text);
        client_.OnLocalApiAnswer(status, text);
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
    forwarding::CModelForwarding<core::CModel> model_;
    CHeadlessClient& client_;
};

CHeadlessClient::CHeadlessClient(std::shared_ptr<core::CModel> model)
    : model_(std::move(model)), forwardingModel_(std::make_unique<CReportingModel>(model_, *this)) {
    forwarding::SessionCallbacks callbacks;
    callbacks.showRemainingIps = [this](const std::string& text) { ShowRemaining(text); };
    session_ = std::make_unique<forwarding::CForwardingSession>(*forwardingModel_, std::move(callbacks));
}

CHeadlessClient::~CHeadlessClient() = default;

void CHeadlessClient::OnLoginNotify(core::LoginNotify code, const std::string&, int) {
    Push({Source::kLogin, vocabulary::Number(code)});
}
void CHeadlessClient::OnMainNotify(core::MainNotify code, int) { Push({Source::kMain, vocabulary::Number(code)}); }
void CHeadlessClient::PostStop(int signal) { Push({Source::kStop, signal}); }

void CHeadlessClient::Push(Event event) {
    {
        std::lock_guard hold(queueMutex_);
        queue_.push_back(event);
    }
    queueChanged_.notify_one();
}

std::optional<CHeadlessClient::Event> CHeadlessClient::Pop(std::chrono::milliseconds wait) {
    std::unique_lock lock(queueMutex_);
    if (!queueChanged_.wait_for(lock, wait, [&] { return !queue_.empty(); })) return std::nullopt;
    const Event event = queue_.front();
    queue_.pop_front();
    return event;
}

int CHeadlessClient::Run(const SignInCredentials& credentials) {
    credentials_ = credentials;
    model_->SetVersion(services::Version());
    model_->SetLoginView(this);
    model_->SetMainView(this);

    ReportStep("checking the version");
    model_->Request(core::RequestKind::kVersionCheck);
    model_->Request(core::RequestKind::kPublicIp);
    for (;;) {
        auto wait = kTick;
        if (stopping_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                stopDeadline_ - std::chrono::steady_clock::now());
            wait = std::clamp(left, std::chrono::milliseconds(0), kTick);
        }
        if (const auto event = Pop(wait)) {
            if (const auto status = Handle(*event)) return *status;
        }
        if (const auto status = Tick()) return *status;
    }
}

std::optional<int> CHeadlessClient::Handle(const Event& event) {
    switch (event.source) {
        case Source::kStop:
            return Stop(event.code);
        case Source::kLogin:
            if (static_cast<core::LoginNotify>(event.code) == core::LoginNotify::kSignedIn) {
                OnSignedIn();
                return std::nullopt;
            }
            if (static_cast<core::LoginNotify>(event.code) == core::LoginNotify::kFailed) {
                ReportFailure(model_->SignInRefused() ? "sign-in refused: " + ServiceMessage(core::RequestKind::kLogin)
                                                      : "sign-in failed: " + model_->SignInFailure());
                return kExitSignInFailed;
            }
            return std::nullopt;
        case Source::kMain:
            return HandleMain(static_cast<core::MainNotify>(event.code));
    }
    return std::nullopt;
}

std::optional<int> CHeadlessClient::HandleMain(core::MainNotify code) {
    using core::MainNotify;
    switch (code) {
        case MainNotify::kVersionOk: {
            const std::string updateType = model_->GetValue(core::RequestKind::kVersionCheck, core::ValueMode::kDataField, "update_type");
            if (updateType.empty() || updateType == "0") {
                ReportStep("version " + services::Version() + " is current");
            } else {
                ReportStep("the service offers an update; the headless client does not install updates: start the "
                           "window client once to install it");
            }
            StartSignIn();
            return std::nullopt;
        }
        case MainNotify::kVersionFailed:
            ReportServiceFailure(code, core::RequestKind::kVersionCheck, "version check failed");
            StartSignIn();
            return std::nullopt;
        case MainNotify::kPublicIpOk:
            ReportStep("public address " + model_->GetValue(core::RequestKind::kPublicIp, core::ValueMode::kTopField, "ip"));
            return std::nullopt;
        case MainNotify::kPublicIpFailed:
            ReportServiceFailure(code, core::RequestKind::kPublicIp, "public address not found");
            return std::nullopt;
        case MainNotify::kCountriesFailed:
            ReportServiceFailure(code, core::RequestKind::kCountryList, "country list not received");
            return std::nullopt;
        case MainNotify::kLocalApiListFailed: {
            // The model has already answered the local program.
            const std::string serviceCode = model_->GetValue(core::RequestKind::kLocalApiList, core::ValueMode::kTopField, "code");
            const std::string message = model_->GetValue(core::RequestKind::kLocalApiList, core::ValueMode::kTopField, "msg");
            ReportFailure(serviceCode.empty() ? "local API request failed: " + message
                                              : "local API request refused by the service: " + message + " (code " +
                                                    serviceCode + ")");
            return std::nullopt;
        }
        case MainNotify::kExtractFailed:
            ReportServiceFailure(code, core::RequestKind::kExtract, "extraction failed");
            return std::nullopt;
        case MainNotify::kAccountInfoFailed:
            ReportServiceFailure(code, core::RequestKind::kAccountInfo, "account information not received");
            session_->OnMainNotify(code);
            return std::nullopt;
        case MainNotify::kLocalApiListOk:
            answered_ = false;
            session_->OnMainNotify(code);
            if (!answered_) ReportFailure("a local API list was not bound: its caller no longer waits");
            return std::nullopt;
        case MainNotify::kNotice:
            for (const std::string& text : model_->TakeNotices()) ReportFailure(text);
            return std::nullopt;
        case MainNotify::kForwardsRestored:
            ReportRestores();
            return std::nullopt;

        case MainNotify::kWhitelistListOk:
            session_->OnMainNotify(code);
            if (session_->HasProxyCredentials()) {
                ReportStep("proxy account " + session_->ProxyUser() + " received for new forwards");
            } else {
                ReportFailure("the account has no proxy account of product type 25; new forwards get no credentials");
            }
            if (!ready_) {
                ready_ = true;
                if (model_->LocalIp().empty()) {
                    ReportFailure("no network address to offer: no adapter has a default route, so the local API "
                                  "(port " + model_->LocalApiPort() + ") cannot hand out relays; set TARVEL_LOCAL_IP");
                }
                ReportStep("ready: local API at http://" +
                           (model_->LocalIp().empty() ? std::string("127.0.0.1:") + model_->LocalApiPort()
                                                      : model_->LocalApiAddress()) +
                           "/api/get_ip_list?num=1 (port " + model_->LocalApiPort() +
                           "); SIGINT or SIGTERM signs out and ends");
            }
            return std::nullopt;
        case MainNotify::kWhitelistListFailed:
            ReportServiceFailure(code, core::RequestKind::kWhitelistList, "proxy accounts not received");
            return std::nullopt;
        case MainNotify::kSignedInElsewhere:
        case MainNotify::kPlaceRefused: {
            const std::string message = model_->GetValue(core::RequestKind::kHeartbeat, core::ValueMode::kTopField, "msg");
            services::log::WriteCode(vocabulary::Number(code), message, __FILE__, __LINE__);
            const bool elsewhere = code == MainNotify::kSignedInElsewhere;
            ReportFailure(std::string("the service ended the session (") +
                          (elsewhere ? core::answer::kSignedInElsewhere : core::answer::kPlaceRefused) + "): " +
                          (message.empty() ? (elsewhere ? "signed in on another device" : "refused for this place")
                                           : message));
            return elsewhere ? kExitSignedInElsewhere : kExitPlaceRefused;
        }
        case MainNotify::kSignedOut:
            if (!stopping_) return std::nullopt;  // nobody here asked for it
            if (model_->SignOutConfirmed()) {
                ReportStep("signed out");
            } else {
                ReportFailure("the service could not be reached to sign out; the local session was ended anyway");
            }
            return kExitSignedOut;
        default:
            session_->OnMainNotify(code);  // 12, 22, 29 and the rest; unknown codes change nothing
            return std::nullopt;
    }
}

void CHeadlessClient::StartSignIn() {
    if (signInStarted_ || stopping_) return;
    signInStarted_ = true;
    ReportStep("signing in as " + credentials_.email + " (password " + credentials_.source + ")");
    model_->Login({{"email", credentials_.email}, {"password", credentials_.password}, {"type", "1"}},
                  {{"bPass", credentials_.remember ? "1" : "0"}});
}

void CHeadlessClient::OnSignedIn() {
    credentials_.password.clear();
    session_->OnSignedIn();  // remaining IPs, heartbeat, restart of the saved forwards, whitelist
    signedIn_ = true;
    shownRemaining_ = session_->RemainingText();
    ReportStep("signed in as " + model_->GetValue(core::RequestKind::kLogin, core::ValueMode::kDataField, "email") + " (user id " +
               model_->UserId() + "); " + shownRemaining_ + " IPs left");
    ReportStep("heartbeat started: one beat now, then one every 300 s");
    saveToReport_ = credentials_.remember;  // said once the sign-in's operation has ended
    WatchRestore();
}

void CHeadlessClient::WatchRestore() {
    // The model has published the saved forwards and restarts their relays on a thread of its
    // own; notification 41 brings what became of each.
    const auto records = forwarding::ParseForwardRecords(
        model_->GetValue(vocabulary::RequestKind::kForwards, core::ValueMode::kWholeText, ""));
    if (records.empty()) {
        ReportStep("no saved forwards to restore");
        return;
    }
    std::vector<std::string> listens;
    for (const auto& record : records) listens.push_back(Get(record, "listenAddr") + ":" + Get(record, "listenPort"));
    ReportStep("restoring " + std::to_string(records.size()) + " saved forward" + (records.size() == 1 ? "" : "s") +
               ": " + Joined(listens));
}

void CHeadlessClient::ReportRestores() {
    using State = forwarding::RestoreOutcome::State;
    for (const auto& outcome : model_->RestoreOutcomes()) {
        const std::string proxy = "proxy " + outcome.ip + ":" + outcome.port;
        switch (outcome.state) {
            case State::kStarted:
                ReportStep("restored " + outcome.Listen() + " -> " + proxy +
                           (outcome.country.empty() ? "" : " (" + outcome.country + ")"));
                break;
            case State::kReplaced:
                ReportStep("saved forward " + outcome.Listen() + " -> " + proxy +
                           " replaced by a newer one on the same port; not started");
                break;
            case State::kNotStarted:
                ReportFailure("saved forward " + outcome.Listen() + " -> " + proxy + " not restored: " +
                              forwarding::RelayFailureText(outcome.result));
                break;
        }
    }
}

std::optional<int> CHeadlessClient::Tick() {
    const auto now = std::chrono::steady_clock::now();
    if (saveToReport_ && !model_->SigningIn()) {
        saveToReport_ = false;
        // A failed write arrives as a notice of its own.
        if (model_->SignInSaved()) ReportStep("sign-in remembered in user.ini");
    }
    if (stopping_ && now >= stopDeadline_) {
        ReportFailure("the service did not confirm the sign-out in time; ending anyway");
        return kExitSignedOut;
    }
    return std::nullopt;
}

std::optional<int> CHeadlessClient::Stop(int signal) {
    if (stopping_) return std::nullopt;  // one sign-out is enough; its deadline still holds
    if (!signedIn_) {
        ReportStep(std::string(SignalName(signal)) + " received; not signed in, ending");
        return kExitSignedOut;
    }
    stopping_ = true;
    stopDeadline_ = std::chrono::steady_clock::now() + kSignOutWait;
    ReportStep(std::string(SignalName(signal)) + " received: signing out");
    model_->StopHeartbeat();
    model_->Request(core::RequestKind::kLogout);
    return std::nullopt;
}

void CHeadlessClient::ShowRemaining(const std::string& text) {
    if (!signedIn_ || text == shownRemaining_) return;
    shownRemaining_ = text;
    ReportStep(text + " IPs left");
}

void CHeadlessClient::OnLocalApiAnswer(int status, const std::string& answer) {
    answered_ = true;
    if (status != 200) {
        Json::Value root;
        const bool json = Json::Reader().parse(answer, root) && root.isObject();
        ReportFailure("local API request answered " + std::to_string(status) + ": " +
                      (json ? root["error"].asString() + " (" + root["detail"].asString() + ")" : answer));
        return;
    }
    const auto addresses = AnswerAddresses(answer);
    if (addresses.empty()) {
        ReportStep("local API request answered with an empty list: the service listed no proxy");
    } else {
        ReportStep("local API request answered with " + std::to_string(addresses.size()) + " forward" +
                   (addresses.size() == 1 ? "" : "s") + ": " + Joined(addresses));
    }
}

std::string CHeadlessClient::ServiceMessage(core::RequestKind kind) {
    const std::string message = model_->GetValue(kind, core::ValueMode::kTopField, "msg");
    const std::string code = model_->GetValue(kind, core::ValueMode::kTopField, "code");
    if (model_->GetValue(kind, core::ValueMode::kWholeText, "").empty()) return "no answer from the service";
    std::string text = message.empty() ? "no message" : message;
    if (!code.empty()) text += " (code " + code + ")";
    return text;
}

void CHeadlessClient::ReportServiceFailure(core::MainNotify code, core::RequestKind kind, const std::string& what) {
    // Only the code and the message: a whole answer may hold enciphered proxy passwords.
    services::log::WriteCode(vocabulary::Number(code), ServiceMessage(kind), __FILE__, __LINE__);
    ReportFailure(what + ": " + ServiceMessage(kind));
}

}  // namespace tarvel::headless
