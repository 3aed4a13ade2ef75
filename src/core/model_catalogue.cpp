// The proxy catalogue: the country list, and the data-centre list served to local API clients.
#include "api/catalogue.h"
#include "api/endpoints.h"
#include "api/envelope.h"
#include "api/transport.h"
#include "core/model.h"
#include "services/logger.h"
#include "services/settings.h"
#include "forwarding/api_link.h"
#include "forwarding/forwarding_session.h"

#include <algorithm>

#include <json/json.h>

namespace tarvel::core {

void CModel::StartCountryList() {
    Launch([this](std::stop_token) { RunCountryList(); });
}

void CModel::RunCountryList() {
    api::CMainFunction request;
    std::string answer;
    Outcome outcome;
    outcome.asked = RequestKind::kCountryList;
    const std::string token = AccessToken();
    if (!request.Countries(answer, CommonParams())) {
        outcome.failure = NoAnswerFailure(RequestKind::kCountryList, api::LastExchange(), services::ApiHost());
        outcome.failure->code = MainNotify::kCountriesFailed;
        NotifyMain(MainNotify::kCountriesFailed, std::move(outcome));
        return;
    }
    StoreResponse(RequestKind::kCountryList, answer);
    StoreResponse(RequestKind::kCountryListCopy, answer);
    if (!api::IsSuccess(answer)) {
        outcome.failure = AnswerFailure(RequestKind::kCountryList, answer, api::LastExchange().status);
        outcome.failure->code = MainNotify::kCountriesFailed;
        NotifyMain(MainNotify::kCountriesFailed, outcome);
        NoteSessionRefusal(outcome, token);
        return;
    }
    regions_.SetCountries(api::CountryRegions(answer));
    NotifyMain(MainNotify::kCountriesOk, std::move(outcome));
}

int LocalApiRequestHandler(const char* a1, const char* a2, const char* a3, const char* a4, const char* a5,
                           const char* a6, const char* a7) {
    const forwarding::LocalApiRequest request = forwarding::MakeLocalApiRequest(a1, a2, a3, a4, a5, a6, a7);
    std::shared_ptr<CModel> model = CController::Instance()->Model();
    if (!model) return 1;  // the library answers 503 at once: nobody here could answer it
    model->ServeLocalApiList(request.params, request.key, request.type);
    return 0;
}

void CModel::ServeLocalApiList(const ParamMap& params, const std::string& key, const std::string& type) {
    // The library hands over each key once while its callers wait and merges the callers of one
    // key itself: every request it hands over is served.
    const bool started =
        Launch([this, params, key, type](std::stop_token stop) { RunLocalApiList(params, key, type, stop); });
    if (!started) {
        PassToLocalApi(key, forwarding::kStatusNoRelay,
                       forwarding::LocalApiErrorJson("the client is busy", "no thread could be started for the request"));
    }
}

bool CModel::ProxyAccountKnown() {
    return forwarding::ProxyAccountOf(GetValue(RequestKind::kWhitelistList, ValueMode::kWholeText, "")).has_value();
}

bool CModel::LocalApiAwaited(const std::string& key) {
    if (!localApi_ || localApi_->IsAwaited(key)) return true;
    ReleasePromisedPorts(key);
    return false;
}

void CModel::PassToLocalApi(const std::string& key, int status, const std::string& text) {
    ReleasePromise(key);
    if (localApi_) localApi_->Answer(key, status, text);
    // Only now: a caller of the same key who came meanwhile got this answer, and one who comes
    // later is a new request.
    EndLocalApiTurn(key);
}

namespace {

// A promise or turn whose caller never got an answer (it left while its list was bound) lapses
// after the longest wait a caller has.
constexpr auto kPromiseLapse = std::chrono::seconds(90);

}  // namespace

void CModel::ReleasePromisedPorts(const std::string& key) {
    ReleasePromise(key);
    EndLocalApiTurn(key);
}

void CModel::ReleasePromise(const std::string& key) {
    std::lock_guard hold(localApiMutex_);
    promisedPorts_.erase(key);
}

void CModel::EndLocalApiTurn(const std::string& key) {
    {
        std::lock_guard hold(localApiMutex_);
        keysOnTheirWay_.erase(key);
    }
    keyAnswered_.notify_all();
}

bool CModel::TakeLocalApiTurn(const std::string& key, std::stop_token stop) {
    std::unique_lock hold(localApiMutex_);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto running = keysOnTheirWay_.find(key);
        if (running == keysOnTheirWay_.end() || now - running->second > kPromiseLapse) {
            keysOnTheirWay_[key] = now;
            return true;
        }
        const auto since = running->second;
        keyAnswered_.wait_until(hold, stop, since + kPromiseLapse, [&] {
            const auto again = keysOnTheirWay_.find(key);
            return again == keysOnTheirWay_.end() || again->second != since;
        });
        if (stop.stop_requested()) return false;
    }
}

std::optional<std::string> CModel::PromisePorts(const std::string& key, int wanted) {
    std::lock_guard hold(localApiMutex_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(promisedPorts_, [&](const auto& promise) { return now - promise.second.since > kPromiseLapse; });
    int promised = 0;
    for (const auto& [promisedKey, promise] : promisedPorts_) promised += promise.ports;
    // One look at the system, as the batch takes; the ports promised to requests still on their
    // way are not free for this one.
    const forwarding::PortAvailability scan = ScanPortRange();
    const int free = static_cast<int>(std::count_if(scan.begin(), scan.end(), [](const auto& p) { return p.second; }));
    const int available = std::max(0, free - promised);
    if (available < wanted) return std::to_string(available);
    auto& promise = promisedPorts_[key];
    promise.ports += wanted;
    promise.since = now;
    return std::nullopt;
}

namespace {

// The stored failure of a local API list: what the views show ("msg") and the code, never the
// list or the transport's raw text.
std::string FailureEnvelope(const std::string& code, const std::string& message) {
    Json::Value root(Json::objectValue);
    root["code"] = code;
    root["msg"] = message;
    return Json::writeString(Json::StreamWriterBuilder(), root);
}

}  // namespace

void CModel::RunLocalApiList(const ParamMap& params, const std::string& key, const std::string& type,
                             std::stop_token stop) {
    // The key's first request may still be on its way (its caller gave up, and the library handed
    // the key over again for a new caller): its answer serves this caller too, so this one waits
    // for it rather than spending a second list for the same callers.
    if (!TakeLocalApiTurn(key, stop)) return;
    // A program that gave up waiting (the library answered it 504) spends no IP.
    if (!LocalApiAwaited(key)) {
        TARVEL_LOG(services::log::kWarn, "local API request dropped: its caller no longer waits");
        return;
    }
    // What the service's list would need to be served is checked before it is asked: every IP it
    // hands out is spent.
    auto refuse = [this, &key](const std::string& json) {
        TARVEL_LOG(services::log::kWarn, "local API request answered before asking the service: " + json);
        PassToLocalApi(key, forwarding::kStatusNoRelay, json);
    };
    if (!ProxyAccountKnown()) return refuse(forwarding::NoProxyAccountJson());
    if (LocalIp().empty()) return refuse(forwarding::NoAddressJson());
    const auto size = params.find("size");
    const int wanted = std::max(1, forwarding::LeadingInt(size == params.end() ? std::string() : size->second));
    if (const auto available = PromisePorts(key, wanted)) {
        return refuse(forwarding::LocalApiErrorJson(
            "not enough free ports", *available + " of the range's ports are free; raise the port count or release ports"));
    }
    // The exchange may wait for its turn behind others: the caller is asked again once the turn
    // is granted, right before anything is sent.
    api::CExchangeGate gate([this, &key] { return LocalApiAwaited(key); });
    api::CMainFunction request;
    std::string answer;
    Outcome outcome;
    outcome.asked = RequestKind::kLocalApiList;
    const std::string token = AccessToken();
    if (!request.DatacenterList(answer, params, CommonParams())) {
        if (!LocalApiAwaited(key)) {
            ReleasePromisedPorts(key);
            TARVEL_LOG(services::log::kWarn, "local API request not sent: its caller no longer waits");
            return;
        }
        outcome.failure = NoAnswerFailure(RequestKind::kLocalApiList, api::LastExchange(), services::ApiHost());
        outcome.failure->code = MainNotify::kLocalApiListFailed;
        const std::string why = outcome.failure->message;
        StoreResponse(RequestKind::kLocalApiList, FailureEnvelope("", why));
        PassToLocalApi(key, forwarding::kStatusServiceFailed,
                       forwarding::LocalApiErrorJson("the service could not be reached", why));
        NotifyMain(MainNotify::kLocalApiListFailed, std::move(outcome));
        return;
    }
    if (const std::string code = api::AnswerCode(answer); code != answer::kSuccess) {
        outcome.failure = AnswerFailure(RequestKind::kLocalApiList, answer, api::LastExchange().status);
        outcome.failure->code = MainNotify::kLocalApiListFailed;
        if (outcome.failure->refused() && outcome.failure->message.empty()) outcome.failure->message = "no message";
        const std::string& message = outcome.failure->message;
        StoreResponse(RequestKind::kLocalApiList, FailureEnvelope(code, message));
        PassToLocalApi(key, forwarding::kStatusServiceFailed,
                       forwarding::LocalApiErrorJson(code.empty() ? "the service's answer was not understood"
                                                                  : "refused by the service",
                                                     message, code));
        if (code == answer::kQuotaUsedUp) NotifyMain(MainNotify::kQuotaUsedUp, outcome);
        NotifyMain(MainNotify::kLocalApiListFailed, outcome);
        NoteSessionRefusal(outcome, token);
        return;
    }
    // The views bind the listed proxies and answer the program under the key; the list travels
    // with its notification, never through a slot that the next request overwrites.
    outcome.batch = forwarding::LocalApiBatch{key, type, api::CInsertJsonField().LocalApiAnswer(answer, key, type)};
    NotifyMain(MainNotify::kLocalApiListOk, std::move(outcome));
}

}  // namespace tarvel::core
