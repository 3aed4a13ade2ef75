// What became of one model operation, handed to the face together with its notification: what was
// asked, whether it went through, and when not, how it failed; and the operation's payload (the
// notice's text, the restored forwards, the local API list, whether the sign-out was confirmed or
// the sign-in remembered). The model queues one per notification for its view; the face's flow
// takes it on the face's own thread (CModel::TakeOutcome) when the notification's code arrives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/transport.h"
#include "forwarding/local_api_binding.h"
#include "forwarding/saved_forwards.h"
#include "vocabulary/vocabulary.h"

namespace tarvel::core {

// How a request failed.
enum class FailureKind {
    kRefused,     // the service answered with its envelope and a code other than success
    kUnreadable,  // an answer came that is not the service's envelope (an HTTP error page, garbage)
    kNoAnswer,    // the exchange brought no answer (message: the transport's reason)
    kStopped,     // the exchange was stopped because the client is ending
};

// A request that failed, as the faces tell it: never the answer itself, which may hold enciphered
// proxy passwords.
struct ServiceFailure {
    std::optional<vocabulary::MainNotify> code;  // the failure's notification (none for the sign-in)
    vocabulary::RequestKind kind = vocabulary::RequestKind::kCountryList;  // what was asked
    FailureKind failure = FailureKind::kNoAnswer;
    std::string message;      // kRefused: the service's "msg" ("" when none); otherwise one sentence
    std::string serviceCode;  // kRefused: the service's "code"
    bool refused() const { return failure == FailureKind::kRefused; }
    // Refused because the service no longer knows the session the request was made with.
    bool sessionExpired() const { return refused() && serviceCode == vocabulary::answer::kSessionExpired; }
    // "refused", "unreadable answer", "no answer" or "stopped", for logs.
    const char* KindName() const;
    // The failure as a log line may hold it: its kind, the service's code and the message.
    std::string LogText() const;
};

// The failure of an exchange that brought no answer (result: the transport's own account of it).
ServiceFailure NoAnswerFailure(vocabulary::RequestKind kind, const api::TransportResult& result,
                               const std::string& host);
// The failure an answer that is not the service's success tells (status: its HTTP status).
ServiceFailure AnswerFailure(vocabulary::RequestKind kind, const std::string& answer, long status);

struct Outcome {
    vocabulary::RequestKind asked = vocabulary::RequestKind::kCountryList;
    std::optional<ServiceFailure> failure;  // none: it went through
    // Payloads, each set by the one operation that has it.
    std::string notice;                                 // a notice's text
    std::vector<forwarding::RestoreOutcome> restored;   // the saved forwards restarted, in file order
    std::optional<forwarding::LocalApiBatch> batch;     // the local API list to bind and answer
    bool confirmed = false;   // sign-out: the service answered it with its own envelope
    bool remembered = false;  // sign-in: written to user.ini
    bool ok() const { return !failure; }
};

}  // namespace tarvel::core
