/*
 * Builds the failure records of requests and puts them into words. NoAnswerFailure serves
 * exchanges that brought nothing, AnswerFailure those whose answer was not a success; neither sets
 * code, which the caller adds where a notification has one. LogText then joins the parts for the
 * log.
 */
#include "core/outcome.h"

#include "api/envelope.h"

namespace tarvel::core {

const char* ServiceFailure::KindName() const {
    switch (failure) {
        case FailureKind::kRefused:
            return "refused";
        case FailureKind::kUnreadable:
            return "unreadable answer";
        case FailureKind::kNoAnswer:
            return "no answer";
        case FailureKind::kStopped:
            return "stopped";
    }
    // Reached only by a value outside the enumeration.
    return "failed";
}

// Empty parts are left out: a refusal reads "refused (code 156): text", or just "refused (code
// 156)" without a message.
std::string ServiceFailure::LogText() const {
    std::string text = KindName();
    if (!serviceCode.empty()) text += " (code " + serviceCode + ")";
    if (!message.empty()) text += ": " + message;
    return text;
}

ServiceFailure NoAnswerFailure(vocabulary::RequestKind kind, const api::TransportResult& result,
                               const std::string& host) {
    ServiceFailure failure;
    failure.kind = kind;
    failure.failure = result.failure == api::Failure::kStopped ? FailureKind::kStopped : FailureKind::kNoAnswer;
    failure.message = api::DescribeFailure(result, host);
    if (failure.message.empty()) failure.message = "the service at " + host + " did not answer";
    return failure;
}

// Any non-empty code makes a refusal, even the success code, so callers judge success first. The
// status matters only without a code: 502 is named in the message, while 200 and 0 give "could not
// be read".
ServiceFailure AnswerFailure(vocabulary::RequestKind kind, const std::string& answer, long status) {
    ServiceFailure failure;
    failure.kind = kind;
    failure.serviceCode = api::AnswerCode(answer);
    if (failure.serviceCode.empty()) {
        failure.failure = FailureKind::kUnreadable;
        failure.message = status != 200 && status != 0 ? "the service answered HTTP " + std::to_string(status)
                                                       : "the service's answer could not be read";
    } else {
        failure.failure = FailureKind::kRefused;
        // No "msg" member: no message (the lookup's own text is not the service's).
        const api::FieldResult message = api::GetTopField(answer, "msg");
        if (message.found) failure.message = message.text;
    }
    return failure;
}

}  // namespace tarvel::core
