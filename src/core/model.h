// The one object that holds the client's state for the life of the process: the session, the
// identity values every request carries, the last answer of every request kind, the region lists,
// the port range and table, and the local API binding. Views call its operations (on their own
// thread); every operation that talks to the network runs on a thread of the model's own executor
// and reports back only through IView. Create it with CModel::Create, then Start it; Shutdown (or
// the destructor) stops every operation and joins its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "api/catalogue.h"
#include "api/form_body.h"
#include "vocabulary/vocabulary.h"
#include "core/forwards_store.h"
#include "core/operation_executor.h"
#include "core/operation_table.h"
#include "core/outcome.h"
#include "core/region_catalogue.h"
#include "core/response_store.h"
#include "core/session_state.h"
#include "core/view.h"
#include "forwarding/health_checker.h"
#include "forwarding/local_api_binding.h"
#include "forwarding/pools.h"
#include "forwarding/port_control.h"
#include "forwarding/port_table.h"
#include "forwarding/saved_forwards.h"
#include "forwarding/system_proxy.h"
#include "common/clock.h"

namespace tarvel::core {

// The core speaks the shared vocabulary.
using vocabulary::LoginNotify;
using vocabulary::MainNotify;
using vocabulary::RequestKind;
using vocabulary::ValueMode;
namespace answer = vocabulary::answer;

using ParamMap = api::ParamMap;
using RegionRecord = api::RegionRecord;

struct ModelOptions {
    // Wait between two heartbeats, on clock.
    std::chrono::milliseconds heartbeatInterval{std::chrono::seconds(300)};
    // The clock the heartbeat waits on.
    common::IClock* clock = &common::SystemClock();
    // The clock the health checks' rounds wait on (and their times are read from).
    common::IClock* healthClock = &common::SystemClock();
    // The start-up firewall task, run on an operation thread by Start; empty: none.
    std::function<void()> firewallTask;
    // Local API library to load; empty: program folder + "libhttpServer.so".
    std::string localApiLibrary;
    // Wait before a failed whitelist request is asked again; it doubles with each failure in a
    // row, up to kWhitelistRetryMost.
    std::chrono::milliseconds whitelistRetry{std::chrono::seconds(5)};
};
inline constexpr std::chrono::seconds kWhitelistRetryMost{30};

inline constexpr uint16_t kLocalApiFirstPort = 21100;
// The lowest port from `from` (21100) up to 65534 that is in neither sorted list, 0 when there is none.
// A proxy turning dead or working again, told for one of its ports:
// "port 30000: proxy 203.0.113.5:1080 (United States) dead after 3 failed checks (proxy unreachable)",
// "port 30000: proxy 203.0.113.5:1080 (United States) works again (12 ms)".
std::string HealthChangeText(const forwarding::HealthChange& change, const std::string& port,
                             const std::string& country);

uint16_t ChooseLocalApiPort(const std::vector<uint16_t>& tcpPorts, const std::vector<uint16_t>& udpPorts,
                            uint16_t from = kLocalApiFirstPort);

// The request callback registered with the local API library: turns a local client's request into
// ServeLocalApiList of the controller's model; 1 (the library answers 503 at once) when the
// controller has no model.
int LocalApiRequestHandler(const char* a1, const char* a2, const char* a3, const char* a4, const char* a5,
                           const char* a6, const char* a7);
// The control callback registered with the local API library: /api/status, /api/release,
// /api/sysproxy, /proxy.pac and /metrics of the controller's model, answered at once.
int LocalApiControlHandler(const char* path, const char* query, forwarding::LocalApiControlAnswer answer, void* context);

class CModel {
public:
    static std::shared_ptr<CModel> Create(const std::string& appName, ModelOptions options = {});
    // Keeps the options; touches neither the system nor the network.
    CModel(const std::string& appName, ModelOptions options);
    // Shuts down. Must not run on one of the model's operation threads.
    ~CModel();
    CModel(const CModel&) = delete;
    CModel& operator=(const CModel&) = delete;

    // The start-up sequence: the firewall task (on an operation thread), the device id, the local
    // API port and address, the local API library and its start, the stored port count. Call it
    // once, before anything else uses the model; later calls do nothing.
    void Start();

    // View slots, set once by each window while it initialises.
    void SetLoginView(IView* view) { loginView_.store(view); }
    void SetMainView(IView* view) { mainView_.store(view); }
    IView* LoginView() const { return loginView_.load(); }
    IView* MainView() const { return mainView_.load(); }

    // Starts the operation of a request kind and returns at once; unknown kinds are ignored.
    void Request(RequestKind kind, const ParamMap& params = {});
    // Sign-in with "email", "password", "type"; options "bPass" ("1" = remember the password).
    // Ignored while a sign-in runs.
    void Login(const ParamMap& params, const ParamMap& options);
    // True from Login until its operation has ended, including the work after its notification
    // (remembering the sign-in, starting the country list and site configuration); a Login
    // called meanwhile is dropped.
    bool SigningIn() const { return signingIn_.load(); }
    // The outcome that came with the oldest notification of code to the main view (or of the
    // sign-in's code to the login view) not yet taken; none when no such notification waits. The
    // model queues one outcome per notification it sends to a view in the slot; the face's flow
    // takes it on the face's thread when the code arrives there.
    std::optional<Outcome> TakeOutcome(MainNotify code);
    std::optional<Outcome> TakeOutcome(LoginNotify code);

    // Response store: the last text of each kind, replaced under the store lock before the
    // operation notifies.
    void StoreResponse(RequestKind kind, const std::string& text) {
        responses_.Store(kind, text);
        NoteAccount(kind, text);
    }
    // The same for a text that is shared, not copied (the saved forwards' list).
    void StoreResponse(RequestKind kind, const forwarding::ListText& text) {
        responses_.Store(kind, text);
        NoteAccount(kind, *text);
    }
    // kTopField: a top-level member; kDataField: a member of "data", deciphered; kWholeText: the
    // whole text. A failed lookup, an unknown mode or a kind never stored give the empty text.
    std::string GetValue(RequestKind kind, ValueMode mode, const std::string& key) {
        return responses_.Value(kind, mode, key);
    }

    // Country (kSearchCountries), state (kSearchStates) or city (kSearchCities) search box changed.
    void FilterRegions(RequestKind kind, const std::string& country, const std::string& state, const std::string& city) {
        regions_.Filter(kind, country, state, city);
    }
    std::vector<RegionRecord> ShownCountries() const { return regions_.ShownCountries(); }
    std::vector<RegionRecord> ShownStates() const { return regions_.ShownStates(); }
    std::vector<RegionRecord> ShownCities() const { return regions_.ShownCities(); }

    // The local API's request for a data-centre list. The service is asked only when the proxy
    // account is known, there is an address to offer and the range has a free port for each proxy
    // asked for (else 503 at once); each request the library hands over is served. A request whose
    // key is still on its way (handed over again after its first caller gave up) waits for that
    // one's answer, which its callers then share: one key spends one list at a time.
    void ServeLocalApiList(const ParamMap& params, const std::string& key, const std::string& type);
    // Whether a local program still waits for the answer under key. When none does, whatever runs
    // for the key stops there and then, so the key's turn (and its promised ports) are given up.
    bool LocalApiAwaited(const std::string& key);
    // Whether the whitelist answer named the proxy account whose credentials the relays add.
    bool ProxyAccountKnown();

    // Local IP address from the adapters, and the local API address built on it.
    void RefreshLocalAddress();

    void SetVersion(const std::string& version) { session_.SetVersion(version); }
    void SetCommandLine(const std::string& commandLine) { session_.SetCommandLine(commandLine); }
    void SetPortRange(uint16_t first, int count) { session_.SetPortRange(first, count); }

    // Stops every operation (a running exchange ends within about a second, a heartbeat's wait at
    // once), refuses new ones and joins every operation thread; the local API stops serving. From
    // then on no view is notified.
    // Must not be called from an operation thread.
    void Shutdown();
    // Ends every heartbeat loop started so far, without another beat; a later heartbeat request
    // starts a new one.
    void StopHeartbeat();

    // The common parameters of every request, from device id, version and access token.
    std::string CommonParams() const { return session_.CommonParams(); }

    // Accessors; each returns a copy.
    std::string AppName() const { return appName_; }
    std::string CommandLine() const { return session_.CommandLine(); }
    std::string DeviceId() const { return session_.DeviceId(); }
    std::string Version() const { return session_.Version(); }
    std::string AccessToken() const { return session_.AccessToken(); }
    std::string UserId() const { return session_.UserId(); }
    std::string LocalApiAddress() const { return session_.LocalApiAddress(); }
    std::string LocalApiPort() const { return session_.LocalApiPort(); }
    std::string LocalIp() const { return session_.LocalIp(); }
    uint16_t FirstPort() const { return session_.FirstPort(); }
    int PortCount() const { return session_.PortCount(); }

    // Forwarding operations (src/core/model_forwards.cpp).
    void ApplyPortEntry(const std::map<std::string, std::string>& entry);
    // Adds the records of recordsJson completed with fields (newest first) and writes the file.
    void SaveForward(const std::string& recordsJson, const std::map<std::string, std::string>& fields);
    // Reads the signed-in account's saved forwards (a damaged file set aside), publishes them and
    // restarts their relays on an operation thread; kForwardsRestored tells what became of each.
    void RestoreSavedForwards();
    // Adds complete records (newest first) with one write of the file: a batch of binds.
    void SaveForwardBatch(std::vector<std::map<std::string, std::string>> newest);
    // Several port-table changes with one look at the system.
    void ApplyPortEntries(const std::vector<std::map<std::string, std::string>>& entries);
    // Stops every relay and forgets the saved forwards; a file that could not be discarded is a notice.
    void ClearForwards();
    // Another account signed in after this one's session expired: as after a sign-out, every relay
    // stops and the saved forwards and proxy account of the account before are forgotten (its
    // file stays, for its next sign-in).
    void EndAccountRelays();
    // Starts the relays of a saved-forwards list (the one StoreForwards read) under the forwards
    // lock, so that clearing the forwards waits for a restore that runs and nothing restarts after.
    // Records without credentials get the proxy account's (waiting for it until stop); a record on
    // a port outside the range is not started, and its outcome says so.
    void RestoreForwards(const forwarding::ListText& json, std::stop_token stop = {});
    std::vector<forwarding::PortEntry> SnapshotPortTable();
    std::string BoundPortsText();
    std::string FirstFreePort();
    // Copies the range into the table, fills the table when empty; one look at the system.
    forwarding::PortAvailability ScanPortRange();
    // Hands a JSON answer to the local API library under a request key, on its own thread
    // (src/core/model_local_api.cpp).
    void AnswerLocalApi(const std::string& key, const std::string& json) { AnswerLocalApi(key, 200, json); }
    // The same with the HTTP status the caller gets.
    void AnswerLocalApi(const std::string& key, int status, const std::string& text);
    // Per-port live state, latency tests and unbinding (src/core/model_port_control.cpp).
    forwarding::CPortControl& PortControl();
    // Runs the latency test of port (up to 5 s of network) on an operation thread, then done there.
    // False when it could not start (done is not called).
    bool StartLatencyTest(const std::string& port, std::function<void()> done);
    // Removes the saved record of one listen port under the forwards lock; none when no record had
    // it. Failed, with the reason, when the file could not be rewritten: a notice says so too.
    std::optional<vocabulary::Result> RemoveForward(const std::string& listenPort);
    // The client's metrics in the Prometheus text format: every bound port's live state (the
    // engine read once), the account, the request counts and the process (src/core/model_metrics.cpp).
    // Any thread; waits for no operation.
    std::string MetricsText();
    // Logs text as news (a port released) and hands it to the faces like a notice (kNotice).
    void Tell(const std::string& text);

    // The health checks of the bound ports' proxies (src/core/model_health.cpp): started by Start
    // with config.dat [Health]; null before.
    forwarding::CHealthChecker* Health();
    // The health of the proxy a bound port relays through; none until the checks know the port.
    std::optional<forwarding::HealthRecord> PortHealth(const std::string& port);
    // Failover of one bound port (src/core/model_failover.cpp): on, its proxy is replaced when it
    // turns dead. False when the port is not bound. Ports bound later take [Health] failover_default.
    bool SetFailover(const std::string& port, bool on);
    bool FailoverOn(const std::string& port);
    // GET /api/failover?port=N&on=1|0.
    forwarding::CPortControl::Answer ServeFailover(const std::string& query);

    // The system proxy switch: one bound port as the desktop's proxy, the user's settings saved in
    // the program folder (src/core/model_system_proxy.cpp).
    forwarding::CSystemProxy& SystemProxy();
    // Switches port on ("" = off) on an operation thread, then calls done there with what was set
    // or put back. A port this client has not bound fails at once. False when no thread could be
    // made (done is not called).
    bool SwitchSystemProxy(const std::string& port, std::function<void(const forwarding::SystemProxyChange&)> done);
    // The port in use as the system proxy, "" when none.
    std::string SystemProxyPort();
    // Whether port is bound by this client (in use with a proxy).
    bool IsBoundPort(const std::string& port);
    // At start, in the copy that holds the instance lock: settings a run that ended without
    // switching off left changed are put back; the text for the faces waits in
    // TakeSystemProxyRecovery.
    void RecoverSystemProxy();
    std::optional<std::string> TakeSystemProxyRecovery();
    // The port is no longer served (unbound, released, all freed, signed out): when it is the
    // system proxy, the user's settings are put back, on an operation thread when one can be made,
    // and a notice says so (on this thread with here). "" stands for any port.
    void SystemProxyPortGone(const std::string& port, bool here = false);

    // The signed-in account's pool ports.
    forwarding::CPools& Pools();
    // The pools when something has made them already (the engine library is loaded with them, so
    // a background look must not be the first to ask); null before.
    forwarding::CPools* PoolsIfMade();
    // The pools as the views show them, each member with its proxy's health check word.
    std::vector<forwarding::LivePool> LivePools();
    // Makes a pool over bound ports on an operation thread, then calls done with the result.
    bool MakePool(const std::vector<std::string>& ports, const std::string& strategy,
                  std::function<void(const vocabulary::Result&, const forwarding::Pool&)> done);
    // The local API's pool paths. A pool over proxies bound for it first (num, code) answers
    // forwarding::kControlAnswerLater with the key its answer comes under.
    forwarding::CPools::Answer ServePool(const std::string& path, const std::string& query);
    // The pools changed: the views redraw.
    void PoolsChanged();
    // A pool's failure the user must hear of (logged as an error, told to the faces).
    void PoolNotice(const std::string& text) { Notice(text); }

protected:
    // Members the forwarding operations use.
    std::shared_ptr<forwarding::CPortUsedFree> portTable_;
    std::shared_ptr<forwarding::CHttpServerOver> localApi_;
    CForwardsStore forwards_;
    std::once_flag portControlOnce_;
    std::unique_ptr<forwarding::IPortControlModel> portControlModel_;
    std::unique_ptr<forwarding::CPortControl> portControl_;

    // Queues outcome for the view in the slot, then wakes the view with code; nothing when the
    // slot is empty or the model shut down.
    void NotifyMain(MainNotify code, Outcome outcome = {});
    // Logs text as an error and sends it with notification kNotice.
    void Notice(const std::string& text);
    // Sends text with notification kNotice.
    void Queue(const std::string& text);
    void NotifyLogin(LoginNotify code, Outcome outcome = {});
    // Merges the new records (complete, newest first) into the saved forwards and writes them; or,
    // skipAdd, only reads and publishes them and restarts their relays (src/core/model_forwards.cpp).
    void StoreForwards(bool skipAdd, std::vector<std::map<std::string, std::string>> newest);
    // Runs body on an operation thread; its exchanges end early when the model shuts down. False
    // when the model is shut down or no thread could be made (body then never runs).
    bool Launch(std::function<void(std::stop_token)> body);

private:
    // Operation bodies, each on its own thread; the ones of one shape run from the operation table.
    void RunLogin(const ParamMap& params, const ParamMap& options);
    void RunSiteConfig();
    void RunLogout();
    // Beats until the service ends it, stop (shutdown) or beat (StopHeartbeat) is requested.
    void RunHeartbeat(std::stop_token stop, std::stop_token beat);
    void RunCountryList();
    void RunLocalApiList(const ParamMap& params, const std::string& key, const std::string& type, std::stop_token stop);
    // Waits while another request of key is unanswered (at most kPromiseLapse), then holds the
    // key's turn until the key is answered or given up; false when stop came first.
    bool TakeLocalApiTurn(const std::string& key, std::stop_token stop);

    // A request made with token came back with outcome: when the service refused it because it no
    // longer knows that session, the first such refusal of the sign-in is sent as kSessionExpired.
    // Later ones, and those of a token a newer sign-in replaced, are not.
    void NoteSessionRefusal(const Outcome& outcome, const std::string& token);
    // Starts an operation of the table; one marked single is dropped while one of its kind runs.
    void StartExchange(const ExchangeOperation& op, const ParamMap& params);
    // Starts an operation guarded by an in-progress flag; the flag is cleared again when no thread
    // could be made.
    void StartFlagged(std::atomic<bool>& flag, std::function<void()> body);
    // The view in slot, none once the model shuts down.
    IView* Notified(const std::atomic<IView*>& slot) const;
    void StartCountryList();
    void StartSiteConfig();
    void PassToLocalApi(const std::string& key, int status, const std::string& text);
    // Keeps what the metrics show of the account from an answer just stored: signed in by a granted
    // sign-in, out by the heartbeat's end of the session; the remaining IPs of the sign-in and the
    // account information.
    void NoteAccount(RequestKind kind, const std::string& text);
    // Promises wanted ports of the range to the request under key, counting the ports promised to
    // requests still on their way; the number of ports left when fewer than wanted are.
    std::optional<std::string> PromisePorts(const std::string& key, int wanted);
    // The key is answered or given up: its promised ports and its turn are released.
    void ReleasePromisedPorts(const std::string& key);
    // The two halves of that: the ports promised to key are free for other requests again (they
    // are relays now, or were never taken); key's next request may take its turn.
    void ReleasePromise(const std::string& key);
    void EndLocalApiTurn(const std::string& key);
    // Gives every record without credentials the proxy account's, once the account is known
    // (waits until then). kStopped when stop came first; kFilled when a record was changed.
    enum class Credentials { kAllHad, kFilled, kStopped };
    Credentials WithAccountCredentials(std::vector<forwarding::ForwardRecord>& records, std::stop_token stop);
    // After each whitelist request: wakes what waits for the proxy account, or asks again after a
    // back-off (doubling from ModelOptions::whitelistRetry, at most kWhitelistRetryMost).
    void AfterWhitelist(bool failed, const ParamMap& params);

    std::atomic<IView*> loginView_{nullptr};
    std::atomic<IView*> mainView_{nullptr};

    const ModelOptions options_;
    const std::string appName_;
    std::once_flag startOnce_;
    CSessionState session_;
    CResponseStore responses_;
    CRegionCatalogue regions_;

    std::mutex heartbeatMutex_;
    std::stop_source heartbeatStop_;  // guarded by heartbeatMutex_; replaced by StopHeartbeat
    std::atomic<bool> signingIn_{false};
    std::mutex runningMutex_;
    std::set<RequestKind> running_;  // the single-run table operations that run
    std::mutex localApiMutex_;  // guards promisedPorts_ and keysOnTheirWay_
    struct PortPromise {
        int ports = 0;
        std::chrono::steady_clock::time_point since;
    };
    std::map<std::string, PortPromise> promisedPorts_;  // by request key, until answered
    // The keys whose request runs or whose list is being bound, since when; until answered.
    std::map<std::string, std::chrono::steady_clock::time_point> keysOnTheirWay_;
    std::condition_variable_any keyAnswered_;

    std::mutex accountMutex_;  // with accountKnown_: waits for the proxy account
    std::condition_variable_any accountKnown_;
    std::atomic<int> whitelistFailures_{0};

    std::mutex expiryMutex_;
    std::string expiredToken_;  // the token whose session was last told expired

    // The outcomes sent with notifications and not yet taken, oldest first, per view slot.
    std::mutex outcomesMutex_;
    std::deque<std::pair<MainNotify, Outcome>> mainOutcomes_;
    std::deque<std::pair<LoginNotify, Outcome>> loginOutcomes_;
    std::atomic<bool> signedIn_{false};        // for the metrics
    std::atomic<int64_t> remainingIps_{-1};    // for the metrics; -1 not known

    // An answer under a pool request's key: makes the pool over the bound ports and answers with
    // it. False when key is not a pool request's.
    bool AnswerPoolRequest(const std::string& key, int status, const std::string& text);
    // Makes the pool a pool request asked for over the ports of its answered batch: the status and
    // text its caller gets.
    std::pair<int, std::string> MakeRequestedPool(const std::string& strategy, const std::string& batchAnswer);
    std::optional<std::string> TakePoolRequest(const std::string& key);
    std::once_flag poolsOnce_;
    std::unique_ptr<forwarding::IPoolsModel> poolsModel_;
    std::unique_ptr<forwarding::CPools> pools_;
    std::atomic<forwarding::CPools*> poolsMade_{nullptr};  // pools_ once made
    std::atomic<uint64_t> poolRequestCount_{0};
    std::map<std::string, std::string> poolStrategies_;  // by pool request key, under localApiMutex_
    // Health checks: the checker, its targets (the bound ports) and what a change tells.
    void StartHealth();
    void OnHealthChange(const forwarding::HealthChange& change, const forwarding::HealthTarget& target);
    std::mutex healthMutex_;
    std::unique_ptr<forwarding::IHealthTargets> healthTargets_;
    std::unique_ptr<forwarding::CHealthChecker> health_;
    // Failover: the account's static list (asked again when older than ten minutes), the choice
    // per port with the proxy it was made for, and the move itself.
    void NoteStaticList();
    std::vector<forwarding::ForwardRecord> StaticList(std::stop_token stop);
    void FailOver(const std::string& port, const forwarding::HealthChange& change,
                  const forwarding::HealthTarget& target, std::stop_token stop);
    common::IClock::SteadyTime staticListAt_{};  // guarded by healthMutex_
    uint64_t staticListSeen_ = 0;                // guarded by healthMutex_
    std::condition_variable_any staticListCame_;
    struct FailoverChoice {
        std::string proxy;  // ip:port the choice was made for
        bool on = false;
    };
    std::map<std::string, FailoverChoice> failover_;  // by listen port; guarded by healthMutex_
    // The pools follow the checks of their members' proxies: each member's word (dead or not) and
    // smoothed latency go to the engine when they change. On the relay watcher's thread only.
    void SyncPoolHealth(const forwarding::CHealthChecker& checker);
    std::map<std::string, std::pair<bool, int>> poolHealthSent_;  // by pool, member and proxy

    std::once_flag systemProxyOnce_;
    std::unique_ptr<forwarding::CSystemProxy> systemProxy_;
    std::mutex recoveryMutex_;
    std::optional<std::string> systemProxyRecovery_;

    // Last: its threads are joined before any member they use goes.
    COperationExecutor executor_;
};

// The process-wide handle through which every view reaches the one model.
class CController {
public:
    static std::shared_ptr<CController> Instance();
    std::shared_ptr<CModel> Model() const;
    void SetModel(std::shared_ptr<CModel> model);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<CModel> model_;
};

}  // namespace tarvel::core
