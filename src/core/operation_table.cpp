/*
 * Turns a request kind into one exchange with the service and its notifications.
 * FindExchangeOperation picks the row of a constant table, and RunExchangeOperation calls the
 * row's function, hands the answer to store and reports through notify. The runner reads the row's
 * notification codes, judged and quotaNotice; single and refreshAddress are for whoever starts the
 * operation. Apart from the table nothing is kept here between runs.
 */
#include "core/operation_table.h"

#include <iterator>

#include "api/endpoints.h"
#include "api/envelope.h"
#include "api/transport.h"
#include "services/settings.h"

namespace tarvel::core {
namespace {

using vocabulary::MainNotify;
using vocabulary::RequestKind;
using api::ParamMap;

// This and the functions below give the differing request calls the one signature that the table's
// function pointer needs; arguments a request has no use for stay unnamed. Each call makes its own
// CMainFunction, so operations share no request object.
bool AccountInfo(std::string& answer, const ParamMap&, const std::string& common) {
    return api::CMainFunction().UserInfo(answer, common);
}
bool DatacenterList(std::string& answer, const ParamMap& params, const std::string& common) {
    return api::CMainFunction().DatacenterList(answer, params, common);
}
bool WhitelistList(std::string& answer, const ParamMap& params, const std::string& common) {
    return api::CMainFunction().WhitelistList(answer, params, common);
}
bool Extract(std::string& answer, const ParamMap& params, const std::string& common) {
    return api::CMainFunction().ExtractIp(answer, params, common);
}
bool VersionCheck(std::string& answer, const ParamMap&, const std::string& common) {
    return api::CMainFunction().Version(answer, common);
}
bool PublicIp(std::string& answer, const ParamMap&, const std::string&) { return api::CMainFunction().PublicIp(answer); }
// The manifest decides which files are installed: it is only taken over verified HTTPS.
bool UpdateDescription(std::string& answer, const ParamMap& params, const std::string&) {
    const auto url = params.find("url");
    return url != params.end() && url->second.rfind("https://", 0) == 0 &&
           api::HttpRequest(answer, url->second, std::string());
}

// Members a row leaves out keep their defaults: judged is true, the other flags are false. Rows
// with judged = false report ok for whatever answer arrives, so its content must be checked by
// whoever reads it.
const ExchangeOperation kOperations[] = {
    {.kind = RequestKind::kAccountInfo, .exchange = AccountInfo, .ok = MainNotify::kAccountInfoOk,
     .failed = MainNotify::kAccountInfoFailed, .single = true, .refreshAddress = true},
    {.kind = RequestKind::kDatacenterList, .exchange = DatacenterList, .ok = MainNotify::kDatacenterListOk,
     .failed = MainNotify::kDatacenterListFailed, .single = true},
    {.kind = RequestKind::kWhitelistList, .exchange = WhitelistList, .ok = MainNotify::kWhitelistListOk,
     .failed = MainNotify::kWhitelistListFailed, .single = true, .refreshAddress = true},
    {.kind = RequestKind::kExtract, .exchange = Extract, .ok = MainNotify::kExtractOk,
     .failed = MainNotify::kExtractFailed, .quotaNotice = true},
    {.kind = RequestKind::kVersionCheck, .exchange = VersionCheck, .ok = MainNotify::kVersionOk,
     .failed = MainNotify::kVersionFailed},
    {.kind = RequestKind::kPublicIp, .exchange = PublicIp, .ok = MainNotify::kPublicIpOk,
     .failed = MainNotify::kPublicIpFailed, .judged = false},
    {.kind = RequestKind::kUpdateDescription, .exchange = UpdateDescription, .ok = MainNotify::kUpdateDescriptionOk,
     .failed = MainNotify::kUpdateDescriptionFailed, .judged = false},
};

}  // namespace

// The pointer leads into the static table, so it stays valid and must not be deleted. Kinds such
// as kLogin, which have no row, give null.
const ExchangeOperation* FindExchangeOperation(RequestKind kind) {
    for (const ExchangeOperation& op : kOperations) {
        if (op.kind == kind) return &op;
    }
    return nullptr;
}

// Every run ends with exactly one ok or failed notification; only the quota notice can come before
// it.
void RunExchangeOperation(const ExchangeOperation& op, const ParamMap& params, const std::string& common,
                          const std::function<void(RequestKind, const std::string&)>& store,
                          const std::function<void(MainNotify, Outcome)>& notify) {
    Outcome outcome;
    outcome.asked = op.kind;
    std::string answer;
    // Without an answer store is not called, so this run leaves nothing under the kind.
    if (!op.exchange(answer, params, common)) {
        outcome.failure = NoAnswerFailure(op.kind, api::LastExchange(), services::ApiHost());
        outcome.failure->code = op.failed;
        notify(op.failed, std::move(outcome));
        return;
    }
    // Stored before any notification, so a receiver that reads the store finds this answer, even a
    // refused one.
    store(op.kind, answer);
    if (!op.judged || api::IsSuccess(answer)) {
        notify(op.ok, std::move(outcome));
        return;
    }
    outcome.failure = AnswerFailure(op.kind, answer, api::LastExchange().status);
    outcome.failure->code = op.failed;
    // A used-up quota on kExtract sends kQuotaUsedUp and then kExtractFailed. The outcome is
    // copied for the first because the second still needs it; in both, failure->code is
    // kExtractFailed.
    if (op.quotaNotice && outcome.failure->serviceCode == vocabulary::answer::kQuotaUsedUp) {
        notify(MainNotify::kQuotaUsedUp, outcome);
    }
    notify(op.failed, std::move(outcome));
}

}  // namespace tarvel::core
