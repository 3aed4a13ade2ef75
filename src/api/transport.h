// The one road to the service: one HTTP exchange at a time, process-wide, over libcurl.
#pragma once

#include <chrono>
#include <string>

namespace tarvel::api {

// What kept an exchange from bringing back an answer, as far as the user needs to know it.
enum class Failure {
    kNone,          // an answer came (whatever its HTTP status)
    kNoHandle,      // libcurl could not make a handle
    kCertificate,   // the service's certificate is not trusted
    kHostNotFound,  // the host name did not resolve
    kRefused,       // nothing accepts connections there
    kTimeout,       // no whole answer within the exchange's time limit
    kOther,         // any other failure (text: libcurl's words)
};

struct TransportResult {
    bool ok = false;
    // ok: the answer body (any HTTP status), as UTF-8 text. Not ok: the failure text, which starts
    // "url=" + URL + ", error info=" and never carries request data (body, token, TLS records).
    std::string text;
    long status = 0;                  // HTTP status of the answer (0 when none came)
    Failure failure = Failure::kNone;
    std::string reason;               // not ok: libcurl's short error text
};

// Every exchange ends within this time, counted from the call: waiting for the exchange before it,
// connecting and the whole answer included.
inline constexpr std::chrono::milliseconds kExchangeTimeLimit{20000};
// Tests that need a silent service to give up sooner lower the limit (0 or less: back to 20 s).
void SetExchangeTimeLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds ExchangeTimeLimit();

// Sends one request: a POST of body when body is not empty, a GET otherwise, always with the four
// fixed headers. Blocks; callable from any thread; exchanges never overlap. libcurl's global
// initialisation is the process entry's job.
TransportResult PostForm(const std::string& url, const std::string& body);

// PostForm for the endpoint functions: out receives the text whatever the outcome. The whole
// result stays readable on the calling thread through LastExchange until its next exchange.
bool HttpRequest(std::string& out, const std::string& url, const std::string& body);
// The result of the calling thread's last HttpRequest (its text left empty).
const TransportResult& LastExchange();

// One sentence for the user on an exchange with host that failed ("" when it did not fail).
std::string DescribeFailure(const TransportResult& result, const std::string& host);

}  // namespace tarvel::api
