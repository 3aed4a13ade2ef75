/*
 * Runs a local HTTP server that lives in a shared library, through C entry points looked up by
 * name. The constructors resolve them in Load; StartServing runs the library's blocking start on a
 * thread the object owns, and StopServing ends it. Answers go back through Answer under the key of
 * their request, the key MakeLocalApiRequest computes from the callback's arguments. An entry that
 * was not found stays null, and the methods that use it do nothing or fall back.
 */
#include "forwarding/local_api_binding.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "common/local_api_key.h"
#include "services/encodings.h"
#include "services/logger.h"

namespace tarvel::forwarding {

namespace {

// Answers to the library go out one at a time, at least 80 ms apart, whichever binding sends them.
std::mutex& AnswerMutex() {
    // A function-local static gives the whole process one mutex, however many CHttpServerOver
    // objects exist; C++ makes its first use safe between threads.
    static std::mutex mutex;
    return mutex;
}

constexpr auto kAnswerGap = std::chrono::milliseconds(80);
constexpr int kCannotListen = 2;   // "Start": the port could not be listened on
// Counts the first port too.
constexpr int kListenAttempts = 8;

// Building a std::string from a null pointer is undefined behavior, hence the test.
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

CHttpServerOver::CHttpServerOver() { Load(platform::LibraryPath("httpServer")); }

CHttpServerOver::CHttpServerOver(const std::string& libraryPath) { Load(libraryPath); }

void CHttpServerOver::Load(const std::string& path) {
    if (!library_.Open(path)) {
        TARVEL_LOG(services::log::kWarn, "local API library not loaded: " + library_.Error());
        // Leaves the entries null, so Loaded() is false and StartServing returns without a thread.
        return;
    }
    start_ = library_.Function<StartFn>("Start");
    setJsonData_ = library_.Function<SetJsonDataFn>("SetJsonData");
    register_ = library_.Function<RegisterFn>("RegisterCallbackHttpServer");
    setJsonAnswer_ = library_.Function<SetJsonAnswerFn>("SetJsonAnswer");
    isAwaited_ = library_.Function<IsAwaitedFn>("IsAwaited");
    requestCounts_ = library_.Function<RequestCountsFn>("GetRequestCounts");
    stop_ = library_.Function<StopFn>("Stop");
    if (!Loaded()) TARVEL_LOG(services::log::kWarn, "local API library lacks an entry: " + path);
}

bool CHttpServerOver::Loaded() const { return start_ && setJsonData_ && register_; }

void CHttpServerOver::RegisterCallback(LocalApiCallback cb) {
    if (register_) register_(cb);
}

void CHttpServerOver::RegisterControl(LocalApiControl cb) {
    using RegisterControlFn = int (*)(LocalApiControl);
    // Looked up here and not in Load, so Loaded() says nothing about this entry.
    if (auto registerControl = library_.Function<RegisterControlFn>("RegisterControlHttpServer")) registerControl(cb);
}

CHttpServerOver::~CHttpServerOver() { StopServing(); }

// Holds servingMutex_ through the join, so a StartServing on another thread waits until the old
// thread has ended. stop_ needs no null test: StartServing creates no thread without it. Must not
// be called on the serving thread, which cannot join itself.
void CHttpServerOver::StopServing() {
    std::lock_guard hold(servingMutex_);
    if (!serving_.joinable()) return;
    stop_();
    serving_.join();
}

void CHttpServerOver::StartServing(const std::string& port, PortTaken another) {
    std::lock_guard hold(servingMutex_);
    // A thread that has already given up on its ports stays joinable, so a second start is ignored
    // until StopServing has joined it.
    if (!start_ || serving_.joinable()) return;
    if (!stop_) {
        TARVEL_LOG(services::log::kError, "local API not started: its library cannot be stopped (no \"Stop\")");
        return;
    }
    try {
        // The thread works on its own copies, so the caller's port text may go away at once;
        // mutable lets the loop replace port with the next one to try.
        serving_ = std::thread([start = start_, port = std::string(port), another = std::move(another)]() mutable {
            // "Start" serves until "Stop"; kCannotListen: it could not listen on the port.
            for (int attempt = 0; attempt < kListenAttempts; ++attempt) {
                if (start(port.data(), static_cast<int>(port.size())) != kCannotListen) return;
                const std::string next = another ? another(port) : std::string();
                TARVEL_LOG(services::log::kWarn, "local API cannot listen on port " + port +
                                                     (next.empty() ? "; not started" : "; trying " + next));
                if (next.empty()) return;
                port = next;
            }
        });
    } catch (const std::system_error&) {
        // serving_ stays empty when the thread cannot be created, so the client runs on and
        // StartServing may be called again.
        TARVEL_LOG(services::log::kError, "cannot start the local API thread");
    }
}

void CHttpServerOver::Answer(const std::string& key, int status, const std::string& data) {
    std::lock_guard lock(AnswerMutex());
    const std::string utf8 = services::WideToUtf8(services::AnsiToWide(data));
    if (setJsonAnswer_) {
        setJsonAnswer_(key.data(), static_cast<int>(key.size()), status, utf8.data(), static_cast<int>(utf8.size()));
    } else if (setJsonData_) {
        setJsonData_(key.data(), static_cast<int>(key.size()), utf8.data(), static_cast<int>(utf8.size()));
    }
    // Sleeps with the mutex still held, which is what spaces the answers: three sent at the same
    // moment leave at about 0, 80 and 160 ms. The calling thread is held up as well.
    std::this_thread::sleep_for(kAnswerGap);
}

bool CHttpServerOver::IsAwaited(const std::string& key) const {
    return !isAwaited_ || isAwaited_(key.data(), static_cast<int>(key.size())) != 0;
}

std::map<std::pair<std::string, int>, uint64_t> CHttpServerOver::RequestCounts() const {
    std::map<std::pair<std::string, int>, uint64_t> counts;
    if (!requestCounts_) return counts;
    std::string text;
    // The call with a null buffer asks for the length. If it says 600, the buffer gets 856 bytes;
    // a second result of 700 trims the text and ends the loop, while 900 exceeds the 856 kept and
    // makes it try again with 1156. A result of 0 or below gives an empty map.
    for (int n = requestCounts_(nullptr, 0); n > int(text.size());) {  // more lines may come meanwhile
        text.assign(size_t(n) + 256, '\0');
        n = requestCounts_(text.data(), int(text.size()));
        text.resize(size_t(std::clamp(n, 0, int(text.size()))));
    }
    std::istringstream lines(text);
    std::string path;
    int status = 0;
    uint64_t count = 0;
    // Each line is a path, a tab, the status and the count. Reading stops at the first line that
    // does not parse, keeping those before it.
    while (std::getline(lines, path, '\t') && lines >> status >> count) {
        counts[{path, status}] = count;
        // Without this the newline left behind by >> would become the first character of the next
        // path.
        lines.ignore(1);  // the line's end
    }
    return counts;
}

std::string LocalApiErrorJson(const std::string& error, const std::string& detail, const std::string& code) {
    Json::Value root(Json::objectValue);
    root["error"] = error;
    root["detail"] = detail;
    if (!code.empty()) root["code"] = code;
    // jsoncpp escapes quotes and control characters, so error and detail may hold them; its
    // default writer indents, so the body spans several lines.
    return Json::writeString(Json::StreamWriterBuilder(), root);
}

std::string NoProxyAccountJson() {
    return LocalApiErrorJson("the proxy account is not known yet",
                             "the service has not named the proxy account whose credentials the relays use; "
                             "it is asked again, try again shortly");
}

std::string NoAddressJson() {
    return LocalApiErrorJson("no address to offer", "no network adapter with a default route; set TARVEL_LOCAL_IP");
}

LocalApiRequest MakeLocalApiRequest(const char* a1, const char* a2, const char* a3, const char* a4,
                                    const char* a5, const char* a6, const char* a7) {
    LocalApiRequest request;
    request.key = common::LocalApiKey({Text(a1), Text(a2), Text(a3), Text(a4), Text(a5), Text(a6), Text(a7)});
    // a2, a4 and a5 go into the key only: requests that differ just in those get the same service
    // parameters but are still answered separately.
    request.params = {{"status", "1"},
                      {"country_code", Text(a3)},
                      {"product_type", "25"},
                      {"size", Text(a1)},
                      {"ip", Text(a6)}};
    request.type = Text(a7);
    return request;
}

}  // namespace tarvel::forwarding
