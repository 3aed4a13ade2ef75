// The model's operations that all have one shape: one exchange with the service, its answer kept
// in the response store under the operation's kind, one notification of success or failure.
#pragma once

#include <functional>
#include <string>

#include "api/form_body.h"
#include "core/outcome.h"
#include "vocabulary/vocabulary.h"

namespace tarvel::core {

struct ExchangeOperation {
    vocabulary::RequestKind kind;
    // The exchange: true when an answer came (then in answer), whatever the service said.
    bool (*exchange)(std::string& answer, const api::ParamMap& params, const std::string& common);
    vocabulary::MainNotify ok, failed;
    // ok only when the answer's code is the service's success; otherwise any answer is ok.
    bool judged = true;
    // A used-up quota is announced before the failure.
    bool quotaNotice = false;
    // A request while one of the kind runs is dropped.
    bool single = false;
    // The local address is looked up again before the operation starts.
    bool refreshAddress = false;
};

// The operation of kind, null when kind has none of this shape.
const ExchangeOperation* FindExchangeOperation(vocabulary::RequestKind kind);

// Runs op: the exchange, then store(kind, answer) when an answer came, then the notifications,
// each with its outcome.
void RunExchangeOperation(const ExchangeOperation& op, const api::ParamMap& params, const std::string& common,
                          const std::function<void(vocabulary::RequestKind, const std::string&)>& store,
                          const std::function<void(vocabulary::MainNotify, Outcome)>& notify);

}  // namespace tarvel::core
