#include "api/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "services/encodings.h"
#include "services/settings.h"

namespace tarvel::api {
namespace {

// Every exchange of every thread runs under this lock, one at a time.
std::timed_mutex& TransportLock() {
    static std::timed_mutex lock;
    return lock;
}

// A black-holed peer would otherwise hold the lock, and every request behind it, forever: each
// exchange has a whole time limit (lock wait included) and a shorter limit for connecting.
constexpr std::chrono::milliseconds kConnectTimeout{15000};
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
        default:
            return Failure::kOther;
    }
}

size_t AppendChunk(char* data, size_t size, size_t count, void* buffer) {
    static_cast<std::string*>(buffer)->append(data, size * count);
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

void SetExchangeTimeLimit(std::chrono::milliseconds limit) {
    exchangeLimitMs.store(limit.count() > 0 ? limit.count() : kExchangeTimeLimit.count());
}

std::chrono::milliseconds ExchangeTimeLimit() { return std::chrono::milliseconds(exchangeLimitMs.load()); }

TransportResult PostForm(const std::string& url, const std::string& body) {
    TransportResult result;
    std::string answer, headers, debug;
    const auto limit = ExchangeTimeLimit();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
        std::unique_lock<std::timed_mutex> hold(TransportLock(), deadline);
        if (!hold.owns_lock()) {
            result.failure = Failure::kTimeout;
            result.reason = "an earlier exchange still ran when the time limit ended";
            result.text = "url=" + url + ", error info=" + result.reason + ", data header=, data debug=";
            return result;
        }
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        if (!easy) {
            result.failure = Failure::kNoHandle;
            return result;
        }
        CURL* h = easy.get();
        const auto left = std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());

        curl_slist* list = nullptr;
        const std::string uaSec = "ua-sec: " + services::ApiHost();
        for (const char* line : {"cache-control: no-cache", "Content-Type: application/x-www-form-urlencoded",
                                 "format: JSON_ESCAPED_UNICODE", uaSec.c_str()}) {
            curl_slist* grown = curl_slist_append(list, line);
            if (!grown) {
                curl_slist_free_all(list);
                return result;
            }
            list = grown;
        }
        std::unique_ptr<curl_slist, ListDeleter> headerList(list);

        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendChunk);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        const std::string caFile = services::CaFile();
        if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &AppendChunk);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &KeepDebugText);
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, &debug);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(left, kConnectTimeout.count())));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        if (!body.empty()) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());

        const CURLcode code = curl_easy_perform(h);
        if (code != CURLE_OK) {
            result.failure = Classify(code);
            result.reason = curl_easy_strerror(code);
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

bool HttpRequest(std::string& out, const std::string& url, const std::string& body) {
    TransportResult r = PostForm(url, body);
    out = std::move(r.text);
    r.text.clear();
    lastExchange = r;
    return r.ok;
}

const TransportResult& LastExchange() { return lastExchange; }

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
            const long long seconds = (ExchangeTimeLimit().count() + 999) / 1000;
            return at + " did not answer within " + std::to_string(seconds) + " s (time-out)";
        }
        case Failure::kNoHandle:
            return at + " could not be reached: no connection could be prepared";
        case Failure::kOther:
            break;
    }
    return at + " could not be reached: " + result.reason;
}

}  // namespace tarvel::api
