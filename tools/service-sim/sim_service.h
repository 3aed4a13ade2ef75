// The simulated service's state and its answers: accounts and their quotas, sessions tied to the
// device mask, the overrides that tests queue, and the record of every request. Thread-safe: the
// servers call it from their threads.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "accounts.h"
#include "exchange.h"

namespace tarvel::sim {

struct ServiceConfig {
    std::vector<Account> accounts;      // the start state (and the state after a reset)
    ProxyTarget proxyTarget;           // where newly handed-out proxies point
    std::string siteHost = "www.tarvel.test";
    std::string publicIp;              // "/ip/json" answer; empty: the caller's address
    std::string version = "1.0.0.5";    // the version the version answer names
    std::string updateDir;             // files served under "/update/" (empty: none)
    bool verbose = false;               // one stderr line per request (never a secret)
    size_t maxRecords = 2000;          // requests kept for the control state
};

// Form pairs in the order sent.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

class CSimService {
public:
    explicit CSimService(ServiceConfig config);

    // Every request to the HTTPS API ("/web_v1/...", "/ip/json").
    SimReply HandleApi(const SimRequest& request);
    // Every request to the loopback control endpoint ("/control/...").
    SimReply HandleControl(const SimRequest& request);

    // Adds members to the control state (the upstream proxies' counters).
    void SetStateExtra(std::function<void(Json::Value*)> extra);

    // Counts a request served by the origin page server.
    void CountOriginRequest();

private:
    struct Session {
        std::string token;
        std::string email;
        std::string mask;
        std::string ended;  // "": active; "elsewhere": a sign-in from another mask; "logout"
    };

    struct Override {
        std::string path;  // "" or "*": any API path
        Json::Value code;  // null: keep the code
        bool hasMsg = false;
        std::string msg;
        int status = 0;  // 0: keep the status
        bool hasBody = false;
        std::string body;
        int delayMs = 0;
        bool drop = false;
        int times = 1;
    };

    struct Record {
        uint64_t id = 0;
        std::string method;
        std::string path;
        std::string target;
        std::string peer;
        std::vector<std::pair<std::string, std::string>> headers;
        FormPairs form;      // values deciphered or percent-decoded; password hidden
        FormPairs formRaw;  // values as sent; password hidden
        int64_t startMs = 0;
        int64_t endMs = -1;
        int status = 0;
        std::string code;
        bool overridden = false;
        bool dropped = false;
    };

    // One API call in progress, with its decoded parameters.
    struct Call {
        const SimRequest* request = nullptr;
        FormPairs params;  // decoded
        std::string mask;
        std::string platform;
        std::string version;
        std::string token;
        std::string Param(const std::string& key) const;
    };

    // An answer: envelope (or raw text) and HTTP status.
    struct Answer {
        int status = 200;
        Json::Value envelope;
    };

    // Start state.
    void ResetLocked();
    int64_t NowMs() const;

    // Endpoints (mutex held).
    Answer Dispatch(const std::string& path, Call& call);
    Answer SignIn(Call& call);
    Answer AccountInfo(Call& call);
    Answer SiteConfig(Call& call);
    Answer VersionAnswer(Call& call);
    Answer SignOut(Call& call);
    Answer Heartbeat(Call& call);
    Answer CountryList(Call& call);
    Answer DatacenterList(Call& call);
    Answer WhitelistList(Call& call);
    Answer Extract(Call& call);
    Answer PublicIp(Call& call);

    // The account of the call's token; nullptr with *refusal set when the token does not admit it.
    Account* Authenticate(const Call& call, Answer* refusal);
    Account* FindAccount(const std::string& email);
    std::string NewToken();
    ProxyRecord NewProxy(const Region& region);
    Json::Value AccountData(const Account& account) const;
    static Json::Value ProxyJson(const ProxyRecord& record, const Account& account);
    static Answer Fail(const std::string& code, const std::string& msg, int status = 200);
    static Answer Ok(const Json::Value& data);

    // Control endpoint pieces (mutex held).
    SimReply ControlNext(const Json::Value& body);
    SimReply ControlSet(const Json::Value& body);
    // Requests after the record id since (0: all), of one path when path is not empty.
    Json::Value StateJson(uint64_t since, const std::string& path) const;
    bool TakeOverride(const std::string& path, Override* out);

    const ServiceConfig config_;
    const std::chrono::steady_clock::time_point started_;
    std::function<void(Json::Value*)> extra_;

    mutable std::mutex mutex_;
    std::vector<Account> accounts_;
    std::vector<Session> sessions_;
    std::deque<Override> overrides_;
    std::deque<Record> records_;
    uint64_t nextRecordId_ = 1;
    int64_t nextProxyId_ = 5001;
    bool refusePlace_ = false;
    Json::Value update_;
    std::string siteHost_;
    std::string publicIp_;
    int concurrent_ = 0;
    int maxConcurrent_ = 0;
    int logouts_ = 0;
    uint64_t originRequests_ = 0;
};

}  // namespace tarvel::sim
