/*
 * Starts and stops the model, launches its operations and passes their results to the views. A
 * request kind found in the operation table goes through StartExchange, which runs the exchange on
 * an executor thread, stores the answer and collects the notification codes; heartbeat, sign-out
 * and site configuration have bodies of their own. Each outcome is queued before its view is
 * woken, and TakeOutcome hands it over. A refused session or a failed whitelist request gets its
 * follow-up after the codes are sent. The controller shares the one model under its own lock.
 */
#include "core/model.h"

#include "api/transport.h"
#include "platform/port_tables.h"
#include "services/device_identity.h"
#include "services/ini_file.h"
#include "services/logger.h"
#include "services/settings.h"

#include <algorithm>

namespace tarvel::core {

std::shared_ptr<CModel> CModel::Create(const std::string& appName, ModelOptions options) {
    return std::make_shared<CModel>(appName, std::move(options));
}

CModel::CModel(const std::string& appName, ModelOptions options)
    : portTable_(std::make_shared<forwarding::CPortUsedFree>(forwarding::kDefaultFirstPort,
                                                            forwarding::kInitialTableCount)),
      options_(std::move(options)),
      appName_(appName) {}

CModel::~CModel() { Shutdown(); }

void CModel::Start() {
    std::call_once(startOnce_, [this] {
        if (options_.firewallTask) Launch([task = options_.firewallTask](std::stop_token) { task(); });

        const std::string apiPort =
            std::to_string(ChooseLocalApiPort(platform::TcpLocalPorts(), platform::UdpLocalPorts()));
        session_.SetIdentity(services::DeviceIdentity(appName_).ComputeDeviceId(), apiPort);
        RefreshLocalAddress();

        localApi_ = options_.localApiLibrary.empty()
                        ? std::make_shared<forwarding::CHttpServerOver>()
                        : std::make_shared<forwarding::CHttpServerOver>(options_.localApiLibrary);
        // Both handlers are registered before StartServing, so a request that arrives as soon as
        // the port listens finds them.
        localApi_->RegisterCallback(&LocalApiRequestHandler);
        localApi_->RegisterControl(&LocalApiControlHandler);
        // A port another program took between the look and the listen: the next free one above it.
        localApi_->StartServing(apiPort, [this](const std::string& taken) {
            // Port 65535 plus 1 wraps to 0 in uint16_t, which fails the test below and ends the
            // search; 21100 taken gives a search from 21101.
            const auto next = static_cast<uint16_t>(std::stoi(taken) + 1);
            const uint16_t port = next > kLocalApiFirstPort
                                      ? ChooseLocalApiPort(platform::TcpLocalPorts(), platform::UdpLocalPorts(), next)
                                      : 0;
            if (port == 0) return std::string();
            // The session learns the new port before the library tries it, so what it reports
            // follows each move.
            session_.SetLocalApiPort(std::to_string(port));
            return std::to_string(port);
        });

        const int stored = services::CIniFile(false, "config.dat").ReadInt("PortNumber", "n", 0);
        if (auto accepted = forwarding::AcceptStoredPortCount(stored)) session_.SetPortCount(*accepted);
        StartHealth();
    });
}

// The order matters: Stop refuses new operations and silences the views, StopHeartbeat ends the
// beats' own token, and Join waits for every thread. Only then are the local API and system proxy
// touched, as a running operation may still use them. The destructor runs this again after an
// explicit call.
void CModel::Shutdown() {
    executor_.Stop();
    StopHeartbeat();
    executor_.Join();
    if (localApi_) localApi_->StopServing();
    // At exit the user's proxy settings are theirs again (a switch of this run only).
    if (systemProxy_ && !systemProxy_->Port().empty()) {
        const auto change = systemProxy_->Off();
        if (!change.result) TARVEL_LOG(services::log::kError, change.result.Error());
    }
}

void CModel::StopHeartbeat() {
    std::lock_guard hold(heartbeatMutex_);
    heartbeatStop_.request_stop();
    // A stop request cannot be taken back, so a fresh source is needed for later heartbeats; loops
    // already started hold tokens of the old one and stay stopped.
    heartbeatStop_ = std::stop_source();
}

bool CModel::Launch(std::function<void(std::stop_token)> body) {
    return executor_.Start([body = std::move(body)](std::stop_token stop) {
        api::CExchangeStopScope exchanges(stop);
        body(stop);
    });
}

// The exchange claims the flag in one atomic step, so of two simultaneous callers one starts. Here
// the flag is cleared only when the launch fails; a body that runs has to clear it itself.
void CModel::StartFlagged(std::atomic<bool>& flag, std::function<void()> body) {
    if (flag.exchange(true)) return;  // the previous one still runs
    if (!Launch([body = std::move(body)](std::stop_token) { body(); })) flag.store(false);
}

IView* CModel::Notified(const std::atomic<IView*>& slot) const {
    return executor_.Stopped() ? nullptr : slot.load();
}

// The outcome is queued before the view is called, so it is there when the code arrives. The lock
// is released first, because the view may call TakeOutcome from inside the notification and the
// mutex is not recursive.
void CModel::NotifyMain(MainNotify code, Outcome outcome) {
    IView* view = Notified(mainView_);
    if (!view) return;
    {
        std::lock_guard hold(outcomesMutex_);
        mainOutcomes_.emplace_back(code, std::move(outcome));
    }
    view->OnMainNotify(code, 0);
}

void CModel::NotifyLogin(LoginNotify code, Outcome outcome) {
    IView* view = Notified(loginView_);
    if (!view) return;
    {
        std::lock_guard hold(outcomesMutex_);
        loginOutcomes_.emplace_back(code, std::move(outcome));
    }
    view->OnLoginNotify(code, std::string(), 0);
}

namespace {

// Takes the first entry with this code and leaves the others in order: from A1, B1, A2, asking for
// A returns A1 and leaves B1, A2. The caller holds outcomesMutex_.
template <class Code>
std::optional<Outcome> TakeOldest(std::deque<std::pair<Code, Outcome>>& queue, Code code) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->first != code) continue;
        Outcome outcome = std::move(it->second);
        queue.erase(it);
        return outcome;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Outcome> CModel::TakeOutcome(MainNotify code) {
    std::lock_guard hold(outcomesMutex_);
    return TakeOldest(mainOutcomes_, code);
}

std::optional<Outcome> CModel::TakeOutcome(LoginNotify code) {
    std::lock_guard hold(outcomesMutex_);
    return TakeOldest(loginOutcomes_, code);
}

void CModel::Request(RequestKind kind, const ParamMap& params) {
    if (const ExchangeOperation* op = FindExchangeOperation(kind)) {
        if (kind == RequestKind::kUpdateDescription) {
            // The version answer names the description.
            StartExchange(*op, {{"url", GetValue(RequestKind::kVersionCheck, ValueMode::kDataField, "download_url")}});
        } else {
            StartExchange(*op, params);
        }
        return;
    }
    switch (kind) {
    case RequestKind::kHeartbeat: {
        std::stop_token beat;
        {
            std::lock_guard hold(heartbeatMutex_);
            // The token is taken on the caller's thread, so a StopHeartbeat that comes before the
            // new thread gets going still ends this heartbeat.
            beat = heartbeatStop_.get_token();
        }
        Launch([this, beat](std::stop_token stop) { RunHeartbeat(stop, beat); });
        break;
    }
    case RequestKind::kLogout:
        Launch([this](std::stop_token) { RunLogout(); });
        break;
    case RequestKind::kSiteConfig:
        StartSiteConfig();
        break;
    default:
        break;  // sign-in has Login; the country list follows a sign-in
    }
}

// The operation keeps a reference to op, which must therefore outlive it, and its own copy of
// params.
void CModel::StartExchange(const ExchangeOperation& op, const ParamMap& params) {
    auto ended = [this, &op] {
        if (!op.single) return;
        std::lock_guard hold(runningMutex_);
        running_.erase(op.kind);
    };
    if (op.single) {
        std::lock_guard hold(runningMutex_);
        if (!running_.insert(op.kind).second) return;  // the previous one still runs
    }
    if (op.refreshAddress) RefreshLocalAddress();
    const bool started = Launch([this, &op, params, ended](std::stop_token) {
        std::vector<std::pair<MainNotify, Outcome>> codes;
        // Kept from before the exchange, since a newer sign-in may have replaced the token by the
        // time a refusal is handled.
        const std::string token = AccessToken();
        // Codes are collected instead of sent at once, so that the kind can be released before any
        // view hears the result.
        RunExchangeOperation(
            op, params, CommonParams(), [this](RequestKind kind, const std::string& text) { StoreResponse(kind, text); },
            [&codes](MainNotify code, Outcome outcome) { codes.emplace_back(code, std::move(outcome)); });
        const bool failed =
            std::any_of(codes.begin(), codes.end(), [&op](const auto& sent) { return sent.first == op.failed; });
        const bool expired = std::any_of(codes.begin(), codes.end(), [](const auto& sent) {
            return sent.second.failure && sent.second.failure->sessionExpired();
        });
        // Ended before anyone hears of it: a repeat asked as the answer arrives is sent.
        ended();
        std::optional<Outcome> refusal;
        for (auto& [code, outcome] : codes) {
            // Copied here because the next line moves the outcome away.
            if (expired && !refusal) refusal = outcome;
            NotifyMain(code, std::move(outcome));
        }
        if (refusal) NoteSessionRefusal(*refusal, token);
        // An expired session's proxy account is asked for by the next sign-in, not again here.
        if (op.kind == RequestKind::kWhitelistList && !expired) AfterWhitelist(failed, params);
    });
    // The body never ran, so the kind is released here; otherwise a single operation would be
    // dropped from then on.
    if (!started) ended();
}

// If two requests with token T1 are refused, the first records T1 and notifies, and the second
// returns. A late refusal of T1 after a sign-in with T2 returns too, as T1 is no longer the
// current token.
void CModel::NoteSessionRefusal(const Outcome& outcome, const std::string& token) {
    if (!outcome.failure || !outcome.failure->sessionExpired() || token.empty()) return;
    {
        std::lock_guard hold(expiryMutex_);
        // A newer sign-in's session is not the one refused; one told already is not told again.
        if (token != AccessToken() || token == expiredToken_) return;
        expiredToken_ = token;
    }
    TARVEL_LOG(services::log::kWarn, "the service no longer accepts the session: " + outcome.failure->LogText());
    signedIn_.store(false);
    Outcome expired;
    expired.asked = outcome.asked;
    expired.failure = outcome.failure;
    expired.failure->code = MainNotify::kSessionExpired;
    NotifyMain(MainNotify::kSessionExpired, std::move(expired));
}

void CModel::AfterWhitelist(bool failed, const ParamMap& params) {
    if (!failed) {
        whitelistFailures_.store(0);
        { std::lock_guard hold(accountMutex_); }  // a waiter checks and sleeps under it: none misses this
        accountKnown_.notify_all();
        return;
    }
    if (AccessToken().empty()) return;  // signed out: nobody needs the account any more
    // With the default 5 s the waits are 5, 10, 20 and then 30 s, as the fourth, 40 s, is capped.
    // The exponent stops at 5 so that a long row of failures cannot overflow the shift.
    const int failures = ++whitelistFailures_;
    const auto delay = std::min<std::chrono::milliseconds>(options_.whitelistRetry * (1 << std::min(failures - 1, 5)),
                                                           kWhitelistRetryMost);
    TARVEL_LOG(services::log::kWarn, "proxy accounts not received; asked again in " +
                                         std::to_string(delay.count()) + " ms");
    Launch([this, delay, params](std::stop_token stop) {
        // The wait occupies an operation thread; SleepFor returning false means shutdown came
        // first, and nothing is asked again.
        if (options_.clock->SleepFor(delay, stop)) Request(RequestKind::kWhitelistList, params);
    });
}

std::shared_ptr<CController> CController::Instance() {
    static const std::shared_ptr<CController> instance(new CController());
    return instance;
}

// Returns a shared owner, so the model stays alive for the caller even if SetModel replaces it
// meanwhile; null until one is set.
std::shared_ptr<CModel> CController::Model() const {
    std::lock_guard hold(mutex_);
    return model_;
}

void CController::SetModel(std::shared_ptr<CModel> model) {
    std::lock_guard hold(mutex_);
    model_ = std::move(model);
}

}  // namespace tarvel::core
