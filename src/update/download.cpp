#include "update/download.h"

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "common/clock.h"
#include "services/settings.h"

namespace tarvel::update {
namespace {

// A black-holed server must not hold the update forever: connecting may take 15 s, and a file
// gives up once no byte of it arrived for 60 s on the update's clock.
constexpr long kConnectTimeoutSeconds = 15;
constexpr auto kStallLimit = std::chrono::seconds(60);

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One file's transfer: curl's chunks are gathered into reads of kReadSize before the sink gets them.
struct Transfer {
    CURL* easy = nullptr;
    DownloadList* list = nullptr;
    IDownLoad* sink = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    common::IClock* clock = nullptr;
    curl_off_t received = 0;                 // bytes of the answer so far, as curl counts them
    common::IClock::SteadyTime lastByteAt;  // when received last grew (or the transfer began)
    bool stalled = false;                    // given up: nothing arrived for kStallLimit
    std::string buffer;
    bool started = false;  // the status and the length were fine and the sink had 101
    bool refused = false;  // stopped before 101: *failText says why
    std::string failText;
};

std::string Tail(const DownloadList& list) { return "   " + list.files[list.index].path; }

// Checks the answer the first time data arrives (or after an empty answer) and starts the file.
bool StartFile(Transfer& t) {
    if (t.started) return true;
    DownloadFile& file = t.list->files[t.list->index];
    long status = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) {
        t.failText = "HttpQueryInfo HTTP_QUERY_STATUS_CODE error：" + std::to_string(CURLE_WEIRD_SERVER_REPLY) +
                     Tail(*t.list);
        t.refused = true;
        return false;
    }
    if (status != 200) {
        t.failText = "states ：" + std::to_string(status) + Tail(*t.list);
        t.refused = true;
        return false;
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
        t.failText = "HttpQueryInfo HTTP_QUERY_CONTENT_LENGTH error：" +
                     std::to_string(CURLE_WEIRD_SERVER_REPLY) + Tail(*t.list);
        t.refused = true;
        return false;
    }
    file.contentLength = length;
    file.received = 0;  // a file fetched again in the second pass starts over
    t.started = true;
    t.sink->OnDownload(nullptr, 0, *t.list, kFileStarted);
    return true;
}

size_t OnData(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (!StartFile(t) || *t.cancel) return CURL_WRITEFUNC_ERROR;
    size_t used = 0;
    while (used < bytes) {
        const size_t take = std::min(bytes - used, kReadSize - t.buffer.size());
        t.buffer.append(data + used, take);
        used += take;
        if (t.buffer.size() == kReadSize) {
            t.sink->OnDownload(t.buffer.data(), t.buffer.size(), *t.list, kFileChunk);
            t.buffer.clear();
            if (*t.cancel) return CURL_WRITEFUNC_ERROR;
        }
    }
    return bytes;
}

// curl calls this often while bytes flow and about once a second while none do.
int OnProgress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    Transfer& t = *static_cast<Transfer*>(user);
    if (*t.cancel) return 1;  // given up by the sink or stopped by the update's owner
    const auto at = t.clock->SteadyNow();
    if (now != t.received) {
        t.received = now;
        t.lastByteAt = at;
        return 0;
    }
    if (at - t.lastByteAt < kStallLimit) return 0;
    t.stalled = true;
    return 1;  // ends the transfer
}

enum class Outcome { kNext, kPassFailed, kCancelled };

Outcome TransferFile(DownloadList& list, IDownLoad& sink, const std::atomic<bool>* cancel, common::IClock& clock,
                     const std::string& url) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        list.error += "InternetOpen  error：" + std::to_string(CURLE_FAILED_INIT) + "   " + list.files[list.index].path;
        return Outcome::kPassFailed;
    }
    CURL* h = easy.get();
    Transfer t;
    t.easy = h;
    t.list = &list;
    t.sink = &sink;
    t.cancel = cancel;
    t.clock = &clock;
    t.lastByteAt = clock.SteadyNow();
    t.buffer.reserve(kReadSize);

    // Straight from the origin, never from a cache on the way.
    curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    if (headers) {
        curl_slist* more = curl_slist_append(headers, "Pragma: no-cache");
        if (more) headers = more;
    }
    std::unique_ptr<curl_slist, ListDeleter> headerList(headers);
    char curlError[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "AppName");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string caFile = services::CaFile();
    if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    CURLcode code = curl_easy_perform(h);
    if (t.stalled) code = CURLE_OPERATION_TIMEDOUT;  // the time-out it is, not the abort that ended it
    if (t.refused) {
        list.error += t.failText;
        return Outcome::kPassFailed;
    }
    if (!t.started) {
        if (code != CURLE_OK) {
            // Nothing of the file arrived: the URL could not be opened (resolve, connect, TLS).
            list.error += "InternetOpenUrl  error：" + std::to_string(code) + Tail(list);
            return Outcome::kPassFailed;
        }
        if (!StartFile(t)) {  // an empty answer: the checks were not made yet
            list.error += t.failText;
            return Outcome::kPassFailed;
        }
    }
    if (*cancel) return Outcome::kCancelled;
    if (code != CURLE_OK) {
        list.error += "InternetReadFile error:" + std::to_string(code);
        sink.OnDownload(nullptr, 0, list, kFileReadError);
        return *cancel ? Outcome::kCancelled : Outcome::kNext;
    }
    // The last read: shorter than a full one, possibly empty (a file of a multiple of the read size
    // needs one more, empty read before it is complete).
    sink.OnDownload(t.buffer.data(), t.buffer.size(), list, kFileChunk);
    if (*cancel) return Outcome::kCancelled;
    sink.OnDownload(nullptr, 0, list, kFileComplete);
    return Outcome::kNext;
}

std::string PlainHttp(std::string url) {
    static const std::string kHttps = "https://";
    for (size_t at = url.find(kHttps); at != std::string::npos; at = url.find(kHttps, at)) {
        url.replace(at, kHttps.size(), "http://");
    }
    return url;
}

// One pass over every file; true when it got through them all.
bool RunPass(DownloadList& list, IDownLoad& sink, const std::atomic<bool>* cancel, common::IClock& clock, bool plainHttp) {
    for (list.index = 0; list.index < list.files.size(); ++list.index) {
        std::string url = FileUrl(list.baseUrl, list.files[list.index].path);
        if (plainHttp) url = PlainHttp(std::move(url));
        if (TransferFile(list, sink, cancel, clock, url) != Outcome::kNext) return false;
    }
    return true;
}

}  // namespace

std::string FileUrl(const std::string& baseUrl, const std::string& relativePath) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string url = baseUrl;
    for (char c : relativePath) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\\') {
            url.push_back('/');
        } else if (u <= 0x20 || u >= 0x7f || std::strchr("\"<>^`{|}#?", c) != nullptr) {
            url.push_back('%');
            url.push_back(kHex[u >> 4]);
            url.push_back(kHex[u & 15]);
        } else {
            url.push_back(c);
        }
    }
    return url;
}

bool DownloadFiles(DownloadList& list, IDownLoad& sink, const std::atomic<bool>* cancel, common::IClock& clock) {
    if (RunPass(list, sink, cancel, clock, false)) return !*cancel;
    if (*cancel) return false;
    return RunPass(list, sink, cancel, clock, true) && !*cancel;
}

}  // namespace tarvel::update
