// The one road to the service: one HTTP exchange at a time, process-wide, over libcurl.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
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
    kTurnNotTaken,  // another exchange still ran when the time limit ended: this one never started
    kClosed,        // the connection was closed before an answer came
    kStopped,       // the calling operation was asked to stop (the client is ending)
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
    // kTimeout while connecting: the connect limit that ran out (0 for a time-out after that).
    std::chrono::milliseconds connectLimit{0};
};

// Every exchange ends within this time, counted from the call: waiting for the exchange before it,
// connecting and the whole answer included.
inline constexpr std::chrono::milliseconds kExchangeTimeLimit{20000};
// Tests that need a silent service to give up sooner lower the limit (0 or less: back to 20 s).
void SetExchangeTimeLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds ExchangeTimeLimit();

// Sends one request: a POST of body when body is not empty, a GET otherwise, always with the four
// fixed headers. Blocks; callable from any thread; exchanges never overlap; a stop requested
// through the thread's CExchangeStopScope ends it early. libcurl's global
// initialisation is the process entry's job.
TransportResult PostForm(const std::string& url, const std::string& body);

// While one lives, exchanges on its thread (waiting for their turn included) end as kStopped soon
// after stop is requested: at once while waiting, within about a second while talking to the
// service. Scopes nest; the inner one rules until it ends.
class CExchangeStopScope {
public:
    explicit CExchangeStopScope(std::stop_token stop);
    ~CExchangeStopScope();
    CExchangeStopScope(const CExchangeStopScope&) = delete;
    CExchangeStopScope& operator=(const CExchangeStopScope&) = delete;

private:
    std::stop_token previous_;
};

// While one lives, an exchange on its thread asks stillWanted right after its turn was granted and
// before anything is sent; false ends it as kStopped without a byte sent (no IP is spent for a
// caller that left while the exchange waited). Scopes nest; the inner one rules until it ends.
class CExchangeGate {
public:
    explicit CExchangeGate(std::function<bool()> stillWanted);
    ~CExchangeGate();
    CExchangeGate(const CExchangeGate&) = delete;
    CExchangeGate& operator=(const CExchangeGate&) = delete;

private:
    std::function<bool()> previous_;
};

// PostForm for the endpoint functions: out receives the text whatever the outcome. The whole
// result stays readable on the calling thread through LastExchange until its next exchange.
bool HttpRequest(std::string& out, const std::string& url, const std::string& body);
// The result of the calling thread's last HttpRequest (its text left empty).
const TransportResult& LastExchange();

// One sentence for the user on an exchange with host that failed ("" when it did not fail).
std::string DescribeFailure(const TransportResult& result, const std::string& host);

}  // namespace tarvel::api
