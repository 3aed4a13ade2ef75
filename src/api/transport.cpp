/*
 * Runs one HTTP exchange at a time for the whole process through libcurl and reports how it ended.
 * PostForm waits for the shared turn, asks the thread's gate whether the answer is still wanted,
 * sets up a fresh handle, runs it and classifies the outcome. The stop token, the gate and the
 * last result are thread-local, so a scope, the request it governs and the LastExchange call that
 * follows must be on one thread. A single deadline, fixed before the wait for the turn, covers
 * both waiting and transfer.
 */
#include "api/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "services/encodings.h"
#include "services/settings.h"

namespace tarvel::api {
namespace {

// Every exchange of every thread takes this turn, one at a time. A waiter gives up at its deadline
// or when its operation is stopped.
class CExchangeTurn {
public:
    // True means that the caller holds the turn and must call Give. A free turn is granted even if
    // stop was requested before the call; the transfer is then ended by the progress callback.
    bool Take(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
        std::unique_lock hold(mutex_);
        if (!free_.wait_until(hold, stop, deadline, [this] { return !busy_; })) return false;
        busy_ = true;
        return true;
    }
    void Give() {
        {
            std::lock_guard hold(mutex_);
            busy_ = false;
        }
        free_.notify_all();  // a woken waiter that was stopped meanwhile must not swallow the turn
    }

private:
    std::mutex mutex_;
    // The _any variant is the one whose waits accept a stop token.
    std::condition_variable_any free_;
    bool busy_ = false;
};

CExchangeTurn& Turn() {
    static CExchangeTurn turn;
    return turn;
}

// Gives the turn back on every way out of the block. It may be created only after Take returned
// true, or it would free a turn that another thread holds.
struct TurnHolder {
    ~TurnHolder() { Turn().Give(); }
};

// A default token never reports a stop, and an empty function lets the exchange go ahead, so a
// thread without scopes runs its requests unhindered.
thread_local std::stop_token exchangeStop;
thread_local std::function<bool()> exchangeWanted;

// libcurl's progress callback: a non-zero return ends the transfer (CURLE_ABORTED_BY_CALLBACK).
int StopRequested(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// Uses the same layout as the text of a failed transfer, with header and debug left empty because
// nothing was sent.
void Fail(TransportResult& result, const std::string& url, Failure failure, const std::string& reason) {
    result.failure = failure;
    result.reason = reason;
    result.text = "url=" + url + ", error info=" + result.reason + ", data header=, data debug=";
}

constexpr const char* kStoppedReason = "the exchange was stopped: the client is ending";
constexpr const char* kNotWantedReason = "the exchange was not started: nobody waits for its answer any more";

// A black-holed peer would otherwise hold the lock, and every request behind it, forever: each
// exchange has a whole time limit (lock wait included) and a shorter limit for connecting.
constexpr std::chrono::milliseconds kConnectTimeout{15000};
// Atomic because one thread may set it while others start exchanges.
std::atomic<long long> exchangeLimitMs{kExchangeTimeLimit.count()};

thread_local TransportResult lastExchange;

Failure Classify(CURLcode code) {
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return Failure::kCertificate;
        case CURLE_COULDNT_RESOLVE_HOST:
            return Failure::kHostNotFound;
        case CURLE_COULDNT_CONNECT:
            return Failure::kRefused;
        case CURLE_OPERATION_TIMEDOUT:
            return Failure::kTimeout;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
            return Failure::kClosed;
        // Codes without a kind of their own end up here; DescribeFailure then shows libcurl's own
        // reason.
        default:
            return Failure::kOther;
    }
}

size_t AppendChunk(char* data, size_t size, size_t count, void* buffer) {
    static_cast<std::string*>(buffer)->append(data, size * count);
    // libcurl takes any other count than the one it passed as a write error and ends the transfer.
    return size * count;
}

// The debug buffer ends up in failure texts, which may be stored and handed to local programs.
// Only curl's own notes and the response headers are kept: outgoing headers and data (access
// token, enciphered password), incoming data and TLS records are dropped.
int KeepDebugText(CURL*, curl_infotype type, char* data, size_t size, void* buffer) {
    if (type == CURLINFO_TEXT || type == CURLINFO_HEADER_IN) {
        static_cast<std::string*>(buffer)->append(data, size);
    }
    return 0;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The token in force before is kept and put back by the destructor, so scopes can be nested. They
// have to end on the thread that made them, in reverse order.
CExchangeStopScope::CExchangeStopScope(std::stop_token stop) : previous_(std::exchange(exchangeStop, std::move(stop))) {}

CExchangeStopScope::~CExchangeStopScope() { exchangeStop = std::move(previous_); }

// Nests in the same way as the stop scope. The function is called during PostForm while the turn
// is held, so it must not start an exchange itself: that one would wait for a turn its own thread
// holds.
CExchangeGate::CExchangeGate(std::function<bool()> stillWanted)
    : previous_(std::exchange(exchangeWanted, std::move(stillWanted))) {}

CExchangeGate::~CExchangeGate() { exchangeWanted = std::move(previous_); }

void SetExchangeTimeLimit(std::chrono::milliseconds limit) {
    // Zero or a negative limit brings back the default.
    exchangeLimitMs.store(limit.count() > 0 ? limit.count() : kExchangeTimeLimit.count());
}

std::chrono::milliseconds ExchangeTimeLimit() { return std::chrono::milliseconds(exchangeLimitMs.load()); }

// ok in the result means that an HTTP response came, whatever its status; a 404 is ok too. On
// failure, text describes the exchange instead of holding an answer.
TransportResult PostForm(const std::string& url, const std::string& body) {
    TransportResult result;
    std::string answer, headers, debug;
    const auto limit = ExchangeTimeLimit();
    // Taken before the wait for the turn, so time spent in the queue shortens the transfer and the
    // caller's total wait stays bounded.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::stop_token stop = exchangeStop;
    {
        if (!Turn().Take(deadline, stop)) {
            // Take returns false for a stop and for the deadline alike; the token tells which it
            // was.
            if (stop.stop_requested()) {
                Fail(result, url, Failure::kStopped, kStoppedReason);
            } else {
                Fail(result, url, Failure::kTurnNotTaken, "an earlier exchange still ran when the time limit ended");
            }
            return result;
        }
        TurnHolder turn;
        // Asked after the wait, since the caller may have lost interest while the request was
        // queued. A refusal returns the turn at once, without any network traffic.
        if (exchangeWanted && !exchangeWanted()) {
            Fail(result, url, Failure::kStopped, kNotWantedReason);
            return result;
        }
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        if (!easy) {
            result.failure = Failure::kNoHandle;
            return result;
        }
        CURL* h = easy.get();
        // At least 1, because libcurl reads a time-out of 0 as no limit at all. With a limit of
        // 20000 ms and 6000 ms spent waiting, 14000 ms are left.
        const auto left = std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());

        curl_slist* list = nullptr;
        const std::string uaSec = "ua-sec: " + services::ApiHost();
        for (const char* line : {"cache-control: no-cache", "Content-Type: application/x-www-form-urlencoded",
                                 "format: JSON_ESCAPED_UNICODE", uaSec.c_str()}) {
            // A failed append returns null and leaves the old list alone, so the result goes into
            // a second variable first; otherwise the old list could not be freed.
            curl_slist* grown = curl_slist_append(list, line);
            if (!grown) {
                curl_slist_free_all(list);
                return result;
            }
            list = grown;
        }
        // libcurl does not copy the list, so it must stay alive until the transfer has ended.
        std::unique_ptr<curl_slist, ListDeleter> headerList(list);

        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendChunk);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
        // This option checks the chain of the certificate and the next one, with 2, that it was
        // issued for the host in the URL; one does not replace the other.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        const std::string caFile = services::CaFile();
        // Without a file of our own, libcurl keeps its default authorities.
        if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        // Keeps libcurl from using signals for its time-outs, which does not go together with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &AppendChunk);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
        // The debug callback is called only in verbose mode, and the time-out branch below
        // searches its text for the connection note.
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &KeepDebugText);
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, &debug);
        // The shorter of the two limits: with 14000 ms left connecting may take 14000 ms, with
        // 40000 ms left it may take 15000 ms.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(left, kConnectTimeout.count())));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Progress is off by default, and StopRequested would then never be called, so a running
        // transfer could not be stopped.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &StopRequested);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
        // Without a body libcurl stays with its default method, GET.
        if (!body.empty()) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            // libcurl keeps the pointer and does not copy the data, so body has to outlive the
            // transfer. The explicit size on the next line lets it hold zero bytes.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());

        const CURLcode code = curl_easy_perform(h);
        // StopRequested is the callback that can abort with this code, so it stands for a stop and
        // not for a network fault.
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            Fail(result, url, Failure::kStopped, kStoppedReason);
            return result;
        }
        if (code != CURLE_OK) {
            result.failure = Classify(code);
            result.reason = curl_easy_strerror(code);
            // libcurl's own account says when the TCP connection was made (its connect time counts
            // the TLS handshake too, so it stays 0 for a peer that connects and then says nothing).
            if (code == CURLE_OPERATION_TIMEDOUT && debug.find("Connected to ") == std::string::npos) {
                // A value above zero tells DescribeFailure that no connection was made; otherwise
                // it reports a peer that did not answer.
                result.connectLimit = std::chrono::milliseconds(std::min<long long>(left, kConnectTimeout.count()));
            }
            result.text = "url=" + url + ", error info=" + result.reason + ", data header=" + headers +
                          ", data debug=" + debug;
            return result;
        }
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
        result.ok = true;
    }
    // The conversion needs no lock: the buffers belong to this call.
    result.text = services::Utf8ToOem(answer);
    return result;
}

// The text moves to out, and the thread's record keeps the rest: status, failure and reason. clear
// is needed because a moved-from string may still hold something.
bool HttpRequest(std::string& out, const std::string& url, const std::string& body) {
    TransportResult r = PostForm(url, body);
    out = std::move(r.text);
    r.text.clear();
    lastExchange = r;
    return r.ok;
}

// The reference shows the calling thread's record and changes with its next HttpRequest; copy it
// to keep it.
const TransportResult& LastExchange() { return lastExchange; }

// Turns a result into a sentence for the user. host is used for the wording alone, so the caller
// must pass the one the exchange went to.
std::string DescribeFailure(const TransportResult& result, const std::string& host) {
    const std::string at = "the service at " + host;
    switch (result.failure) {
        case Failure::kNone:
            return {};
        case Failure::kCertificate:
            return "the certificate of " + at +
                   " is not trusted (name the authority that issued it in TARVEL_CA_FILE)";
        case Failure::kHostNotFound:
            return "the service's host " + host + " was not found (no such name)";
        case Failure::kRefused:
            return at + " refused the connection (nothing listens there)";
        case Failure::kTimeout: {
            if (result.connectLimit.count() > 0) {
                // Rounds up to whole seconds, so that a short limit is not shown as 0 s: 14200 ms
                // gives 15, 15000 ms gives 15 and 1 ms gives 1.
                const long long seconds = (result.connectLimit.count() + 999) / 1000;
                return at + " did not accept a connection within " + std::to_string(seconds) + " s (time-out)";
            }
            const long long seconds = (ExchangeTimeLimit().count() + 999) / 1000;
            return at + " did not answer within " + std::to_string(seconds) + " s (time-out)";
        }
        case Failure::kTurnNotTaken: {
            const long long seconds = (ExchangeTimeLimit().count() + 999) / 1000;
            return "another exchange with " + at + " was still running, so this one never started within " +
                   std::to_string(seconds) + " s";
        }
        case Failure::kClosed:
            return at + " closed the connection without an answer";
        case Failure::kNoHandle:
            return at + " could not be reached: no connection could be prepared";
        case Failure::kStopped:
            return "the exchange with " + at + " was stopped because the client is ending";
        // Leaves the switch for the general sentence below, which carries the reason.
        case Failure::kOther:
            break;
    }
    return at + " could not be reached: " + result.reason;
}

}  // namespace tarvel::api
