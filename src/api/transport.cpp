#include "api/transport.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "services/encodings.h"
#include "services/settings.h"

namespace tarvel::api {
namespace {

// Every exchange of every thread runs under this lock, one at a time.
std::mutex& TransportLock() {
    static std::mutex lock;
    return lock;
}

// A black-holed peer would otherwise hold the lock, and every request behind it, forever.
constexpr long kConnectTimeoutSeconds = 15;
constexpr long kLowSpeedLimitBytes = 1;
constexpr long kLowSpeedTimeSeconds = 60;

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

TransportResult PostForm(const std::string& url, const std::string& body) {
    TransportResult result;
    std::string answer, headers, debug;
    {
        std::lock_guard<std::mutex> hold(TransportLock());
        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        if (!easy) return result;
        CURL* h = easy.get();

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
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytes);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeSeconds);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        if (!body.empty()) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());

        const CURLcode code = curl_easy_perform(h);
        if (code != CURLE_OK) {
            result.text = "url=" + url + ", error info=" + curl_easy_strerror(code) + ", data header=" + headers +
                          ", data debug=" + debug;
            return result;
        }
        result.ok = true;
    }
    // The conversion needs no lock: the buffers belong to this call.
    result.text = services::Utf8ToOem(answer);
    return result;
}

bool HttpRequest(std::string& out, const std::string& url, const std::string& body) {
    TransportResult r = PostForm(url, body);
    out = std::move(r.text);
    return r.ok;
}

}  // namespace tarvel::api
