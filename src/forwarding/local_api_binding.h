// The client's side of the local HTTP API library (program folder + "libhttpServer.so"): loading
// it, registering the request callback, starting it, and handing it answers under a request key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/dynlib.h"

namespace tarvel::forwarding {

using LocalApiCallback = int (*)(const char*, const char*, const char*, const char*, const char*,
                                 const char*, const char*);
// The control paths (/api/status, /api/release): the callback gets the path and the query and
// answers through answer(context, status, body, bodyLen) before it returns.
using LocalApiControlAnswer = void (*)(void* context, int status, const char* body, int bodyLen);
using LocalApiControl = int (*)(const char* path, const char* query, LocalApiControlAnswer answer, void* context);

// The status of a control answer given later: the body is the key the client answers under
// (Answer), and the caller waits for it as a list request's caller does.
inline constexpr int kControlAnswerLater = 102;

class CHttpServerOver {
public:
    // Loads program folder + "libhttpServer.so" and resolves "Start", "SetJsonData" and
    // "RegisterCallbackHttpServer"; a missing library or export leaves that entry empty.
    CHttpServerOver();
    // Loads the library from an explicit path (tests, tools).
    explicit CHttpServerOver(const std::string& libraryPath);
    // Stops serving and waits for the serving thread.
    ~CHttpServerOver();
    CHttpServerOver(const CHttpServerOver&) = delete;
    CHttpServerOver& operator=(const CHttpServerOver&) = delete;

    // True when all three entries were resolved.
    bool Loaded() const;
    void RegisterCallback(LocalApiCallback cb);      // skipped when the entry is missing
    void RegisterControl(LocalApiControl cb);        // "RegisterControlHttpServer"; skipped when missing
    // "Start" on a thread this object owns, ended through "Stop" (not started without it).
    // The port the library could not listen on (taken since it was chosen) gives the next port to
    // try, or "" to give up.
    using PortTaken = std::function<std::string(const std::string& taken)>;
    void StartServing(const std::string& port, PortTaken another = {});
    // "Stop", then waits for the serving thread; the library serves no more in this process.
    void StopServing();
    // Passes an answer to the library: under the process-wide answer mutex, converts the data to
    // UTF-8, calls "SetJsonData", then waits 80 ms before letting the next answer through.
    void SetJsonData(const std::string& key, const std::string& data) { Answer(key, 200, data); }
    // The same with an HTTP status for the caller ("SetJsonAnswer"; a library without it answers
    // through "SetJsonData", status 200).
    void Answer(const std::string& key, int status, const std::string& data);
    // Whether a caller still waits under key ("IsAwaited"; true when the library cannot say).
    bool IsAwaited(const std::string& key) const;
    // The requests the library answered, by path and HTTP status ("GetRequestCounts"; empty when
    // the library cannot say). Any thread.
    std::map<std::pair<std::string, int>, uint64_t> RequestCounts() const;

private:
    void Load(const std::string& path);

    using StartFn = int (*)(const char*, int);
    using SetJsonDataFn = int (*)(const char*, int, const char*, int);
    using SetJsonAnswerFn = int (*)(const char*, int, int, const char*, int);
    using IsAwaitedFn = int (*)(const char*, int);
    using RegisterFn = int (*)(LocalApiCallback);
    using StopFn = int (*)();
    using RequestCountsFn = int (*)(char*, int);

    platform::DynamicLibrary library_;
    StartFn start_ = nullptr;
    SetJsonDataFn setJsonData_ = nullptr;
    SetJsonAnswerFn setJsonAnswer_ = nullptr;  // optional
    IsAwaitedFn isAwaited_ = nullptr;          // optional
    RequestCountsFn requestCounts_ = nullptr;  // optional
    RegisterFn register_ = nullptr;
    StopFn stop_ = nullptr;
    std::mutex servingMutex_;
    std::thread serving_;  // runs "Start"; after library_, so it ends before the library goes
};

// A list the service delivered for one local API request: the request's key and answer type, and
// the list rewritten for binding (see CInsertJsonField::LocalApiAnswer).
struct LocalApiBatch {
    std::string key, type, list;
};

// The JSON error a local program gets: {"error": error, "detail": detail} plus "code" when given.
std::string LocalApiErrorJson(const std::string& error, const std::string& detail, const std::string& code = {});
// The 503 errors of a request that cannot be served yet: the whitelist answer has not named the
// proxy account ("the proxy account is not known yet"), or no adapter gives an address to offer.
std::string NoProxyAccountJson();
std::string NoAddressJson();
// HTTP statuses of the local API's answers besides 200.
inline constexpr int kStatusServiceFailed = 502;  // the service refused the list or could not be reached
inline constexpr int kStatusNoRelay = 503;        // relays could not start, or no address to offer

// What the client makes of one call of the request callback (a1..a7 = num, zip, code, state, city,
// ip, type): the key that identifies the request, the service parameters and the answer type.
struct LocalApiRequest {
    std::string key;
    std::map<std::string, std::string> params;
    std::string type;
};
// key = common::LocalApiKey of a1..a7 (the library's key for the same request); params = {"status": "1",
// "country_code": a3, "product_type": "25", "size": a1, "ip": a6}; type = a7. Null pointers
// count as empty texts.
LocalApiRequest MakeLocalApiRequest(const char* a1, const char* a2, const char* a3, const char* a4,
                                    const char* a5, const char* a6, const char* a7);

}  // namespace tarvel::forwarding
