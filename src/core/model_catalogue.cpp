// The proxy catalogue: the country list, and the data-centre list served to local API clients.
#include "api/catalogue.h"
#include "api/endpoints.h"
#include "api/envelope.h"
#include "api/transport.h"
#include "core/model.h"
#include "services/logger.h"
#include "services/settings.h"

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
        NotifyMain(MainNotify::kCountriesFailed, std::move(outcome));
        return;
    }
    regions_.SetCountries(api::CountryRegions(answer));
    NotifyMain(MainNotify::kCountriesOk, std::move(outcome));
}

int LocalApiRequestHandler(const char* a1, const char* a2, const char* a3, const char* a4, const char* a5,
                           const char* a6, const char* a7) {
    const forwarding::LocalApiRequest request = forwarding::MakeLocalApiRequest(a1, a2, a3, a4, a5, a6, a7);
    if (std::shared_ptr<CModel> model = CController::Instance()->Model()) {
        model->ServeLocalApiList(request.params, request.key, request.type);
    }
    return 0;
}

void CModel::ServeLocalApiList(const ParamMap& params, const std::string& key, const std::string& type) {
    {
        std::lock_guard hold(localApiMutex_);
        if (localApiListRunning_ && key == pendingLocalApiKey_) return;  // already being served
        localApiListRunning_ = true;
        pendingLocalApiKey_ = key;
    }
    const bool started = Launch([this, params, key, type](std::stop_token) { RunLocalApiList(params, key, type); });
    if (!started) {
        {
            std::lock_guard hold(localApiMutex_);
            localApiListRunning_ = false;
            pendingLocalApiKey_.clear();
        }
        PassToLocalApi(key, forwarding::kStatusNoRelay,
                       forwarding::LocalApiErrorJson("the client is busy", "no thread could be started for the request"));
    }
}

bool CModel::LocalApiAwaited(const std::string& key) { return !localApi_ || localApi_->IsAwaited(key); }

void CModel::PassToLocalApi(const std::string& key, int status, const std::string& text) {
    if (localApi_) localApi_->Answer(key, status, text);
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

void CModel::RunLocalApiList(const ParamMap& params, const std::string& key, const std::string& type) {
    // The request is no longer "being served" once this returns or hands its answer on: a repeat
    // that arrives right after the answer must start anew, not be dropped as a duplicate.
    auto done = [this] {
        std::lock_guard hold(localApiMutex_);
        localApiListRunning_ = false;
        pendingLocalApiKey_.clear();
    };
    // A program that gave up waiting (the library answered it 504) spends no IP.
    if (!LocalApiAwaited(key)) {
        done();
        TARVEL_LOG(services::log::kWarn, "local API request dropped: its caller no longer waits");
        return;
    }
    api::CMainFunction request;
    std::string answer;
    Outcome outcome;
    outcome.asked = RequestKind::kLocalApiList;
    if (!request.DatacenterList(answer, params, CommonParams())) {
        outcome.failure = NoAnswerFailure(RequestKind::kLocalApiList, api::LastExchange(), services::ApiHost());
        outcome.failure->code = MainNotify::kLocalApiListFailed;
        const std::string why = outcome.failure->message;
        StoreResponse(RequestKind::kLocalApiList, FailureEnvelope("", why));
        done();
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
        done();
        PassToLocalApi(key, forwarding::kStatusServiceFailed,
                       forwarding::LocalApiErrorJson(code.empty() ? "the service's answer was not understood"
                                                                  : "refused by the service",
                                                     message, code));
        if (code == answer::kQuotaUsedUp) NotifyMain(MainNotify::kQuotaUsedUp, outcome);
        NotifyMain(MainNotify::kLocalApiListFailed, std::move(outcome));
        return;
    }
    // The views bind the listed proxies and answer the program under the key; the list travels
    // with its notification, never through a slot that the next request overwrites.
    outcome.batch = forwarding::LocalApiBatch{key, type, api::CInsertJsonField().LocalApiAnswer(answer, key, type)};
    done();
    NotifyMain(MainNotify::kLocalApiListOk, std::move(outcome));
}

}  // namespace tarvel::core
