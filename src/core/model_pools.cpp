// The model's pool ports: the pools of the signed-in account, their file, and the local API's
// pool paths, including a pool over proxies bound for it first (num and code).
#include <json/json.h>

#include <algorithm>
#include <thread>

#include "core/model.h"
#include "forwarding/engine_binding.h"
#include "forwarding/health_checker.h"
#include "forwarding/pool_engine.h"
#include "platform/dynlib.h"
#include "platform/paths.h"
#include "services/logger.h"

namespace tarvel::core {

namespace {

class CModelPools final : public forwarding::IPoolsModel {
public:
    explicit CModelPools(CModel& model) : model_(model) {}
    std::vector<forwarding::PortEntry> SnapshotPortTable() override { return model_.SnapshotPortTable(); }
    // A relay that isn't running yields an empty map, even if its binding still holds parameters.
    forwarding::TextMap RelayParams(const std::string& port) override {
        auto binding = forwarding::EngineFor(port);
        return binding->Running() ? binding->Params() : forwarding::TextMap();
    }
    std::string FirstFreePort() override { return model_.FirstFreePort(); }
    // The file name depends on the user, so each account has its own pools. With nobody signed in
    // the path is empty, not a file shared by all.
    std::string PoolsFile() override {
        const std::string user = model_.UserId();
        return user.empty() ? std::string() : platform::ProgramFolder() + forwarding::PoolsFileName(user);
    }
    void Tell(const std::string& text) override { model_.Tell(text); }
    void Notice(const std::string& text) override { model_.PoolNotice(text); }
    void PoolsChanged() override { model_.PoolsChanged(); }

private:
    CModel& model_;
};

// An empty code passes, since the parameter is optional in ServePool. The explicit ranges admit
// ASCII letters only, whatever the locale: "us" passes, "u1" does not.
bool CountryCode(const std::string& code) {
    return code.size() <= 8 && std::all_of(code.begin(), code.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

// The length and digit checks come before std::stoi, so it can neither throw nor overflow. With
// the range 1 to 200, "007" gives 7 and passes, "201" fails on range, and "0200" fails on length.
bool WholeNumber(const std::string& text, int low, int high) {
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int n = std::stoi(text);
    return n >= low && n <= high;
}

// The listen ports of a local API batch answer ({"data":[{"listenAddr":"host:port"}, ...]}).
std::vector<std::string> BatchPorts(const std::string& text) {
    Json::Value root;
    std::vector<std::string> ports;
    // Text that isn't the expected JSON gives an empty list, which MakeRequestedPool reports as no
    // proxy to bind.
    if (!Json::Reader().parse(text, root) || !root.isObject() || !root["data"].isArray()) return ports;
    for (const auto& row : root["data"]) {
        const std::string listen = row.isObject() ? row["listenAddr"].asString() : std::string();
        const size_t colon = listen.rfind(':');
        if (colon != std::string::npos) ports.push_back(listen.substr(colon + 1));
    }
    return ports;
}

}  // namespace

// Builds the pools on first use; threads arriving together wait for the one that builds. The
// adapter is made first because CPools is constructed on a reference to it.
forwarding::CPools& CModel::Pools() {
    std::call_once(poolsOnce_, [this] {
        poolsModel_ = std::make_unique<CModelPools>(*this);
        pools_ = std::make_unique<forwarding::CPools>(
            *poolsModel_, std::make_shared<const forwarding::CPoolEngine>(platform::LibraryPath("tarvelProxy")));
        // Published last, so PoolsIfMade, which does not go through the once flag, sees either
        // null or finished pools and never causes them to be made.
        poolsMade_.store(pools_.get());
    });
    return *pools_;
}

forwarding::CPools* CModel::PoolsIfMade() { return poolsMade_.load(); }

void CModel::PoolsChanged() { NotifyMain(MainNotify::kPortTableChanged); }

// Adds the checker's verdicts to the live pools. The words are pushed in member order, one per
// member, and a member without a record still gets the word for unknown so that the two lists stay
// aligned. Without a checker the pools are returned as Live gave them.
std::vector<forwarding::LivePool> CModel::LivePools() {
    std::vector<forwarding::LivePool> pools = Pools().Live();
    const forwarding::CHealthChecker* checker = Health();
    if (!checker) return pools;
    for (forwarding::LivePool& p : pools) {
        for (const forwarding::PoolMember& m : p.pool.members) {
            const auto record = checker->Book().Find({m.ip, m.port, m.username});
            p.checks.push_back(forwarding::HealthWord(record ? record->state : forwarding::Health::kUnknown));
        }
    }
    return pools;
}

// The return value only tells whether the work was started. The pool's own result goes to done, on
// the operation's thread rather than the caller's; on failure the result must be looked at before
// the pool.
bool CModel::MakePool(const std::vector<std::string>& ports, const std::string& strategy,
                      std::function<void(const vocabulary::Result&, const forwarding::Pool&)> done) {
    return Launch([this, ports, strategy, done = std::move(done)](std::stop_token) {
        forwarding::Pool made;
        const vocabulary::Result result = Pools().Create(ports, strategy, &made);
        if (done) done(result, made);
    });
}

// Requests other than a create with num go straight to the pools. A create with num is checked
// here, gets a key, and is answered in two steps: this call returns the key at once, and
// AnswerPoolRequest later delivers the real answer under it.
forwarding::CPools::Answer CModel::ServePool(const std::string& path, const std::string& query) {
    using Answer = forwarding::CPools::Answer;
    const std::string num = forwarding::QueryValue(query, "num");
    if (path != "/api/pool/create" || num.empty()) return Pools().Serve(path, query);
    // A pool over proxies bound for it first: the list is asked and bound as a local API list is,
    // under the same rules, and the pool made over what was bound answers the caller.
    std::string strategy = forwarding::QueryValue(query, "strategy");
    if (strategy.empty()) strategy = "rr";
    // All parameters are checked before the strategy is recorded, so a refused request leaves
    // nothing behind in poolStrategies_.
    if (!forwarding::IsPoolStrategy(strategy))
        return Answer{400, forwarding::ControlErrorJson(400, std::string("strategy must be one of ") +
                                                                 forwarding::PoolStrategyNames())};
    if (!WholeNumber(num, 1, 200)) return Answer{400, forwarding::ControlErrorJson(400, "num must be a whole number from 1 to 200")};
    const std::string code = forwarding::QueryValue(query, "code");
    if (!CountryCode(code)) return Answer{400, forwarding::ControlErrorJson(400, "code must be a country code of letters")};
    // The counter makes each key unique, so two identical requests don't share a turn. If the
    // counter reaches 3, num=5 and code=us give "pool#3#5#us".
    const std::string key = "pool#" + std::to_string(++poolRequestCount_) + "#" + num + "#" + code;
    {
        // Recorded before the thread starts: AnswerPoolRequest recognises a pool request by this
        // entry alone, and a quick list run could otherwise finish before it exists.
        std::lock_guard hold(localApiMutex_);
        poolStrategies_[key] = strategy;
    }
    const forwarding::LocalApiRequest request =
        forwarding::MakeLocalApiRequest(num.c_str(), "", code.c_str(), "", "", "", "json");
    const bool started = Launch([this, params = request.params, key](std::stop_token stop) {
        // The library holds the caller under the key once this answer is back on its thread.
        for (int i = 0; i < 400 && localApi_ && !localApi_->IsAwaited(key) && !stop.stop_requested(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        RunLocalApiList(params, key, "json", stop);
    });
    if (!started) {
        // No thread will come to take the entry, so it is removed here.
        std::lock_guard hold(localApiMutex_);
        poolStrategies_.erase(key);
        return Answer{503, forwarding::ControlErrorJson(503, "the client is busy")};
    }
    return Answer{forwarding::kControlAnswerLater, key};
}

// Looks up and erases under one lock, so a key can be taken only once. No value means the key is
// not a pool request's, or was already taken.
std::optional<std::string> CModel::TakePoolRequest(const std::string& key) {
    std::lock_guard hold(localApiMutex_);
    auto it = poolStrategies_.find(key);
    if (it == poolStrategies_.end()) return std::nullopt;
    std::string strategy = std::move(it->second);
    poolStrategies_.erase(it);
    return strategy;
}

// Turns a finished batch answer into the HTTP status and body for the caller. An empty port list
// fails without Create being called.
std::pair<int, std::string> CModel::MakeRequestedPool(const std::string& strategy, const std::string& batchAnswer) {
    const std::vector<std::string> ports = BatchPorts(batchAnswer);
    forwarding::Pool made;
    const vocabulary::Result result = ports.empty() ? vocabulary::Result::Failed("the service listed no proxy to bind")
                                                    : Pools().Create(ports, strategy, &made);
    if (result) return {200, forwarding::PoolCreatedJson(made)};
    // What was bound stays bound (and saved): the caller hears which ports those are.
    Json::Value root;
    root["code"] = 409;
    root["msg"] = "no pool was made: " + result.Error();
    root["bound"] = Json::Value(Json::arrayValue);
    for (const auto& port : ports) root["bound"].append(port);
    return {409, Json::writeString(Json::StreamWriterBuilder(), root)};
}

// False means the key belongs to no pool request and nothing was sent, so the answer is still
// owed. True means this method has taken charge of it.
bool CModel::AnswerPoolRequest(const std::string& key, int status, const std::string& text) {
    const auto strategy = TakePoolRequest(key);
    if (!strategy) return false;
    std::shared_ptr<forwarding::CHttpServerOver> localApi = localApi_;
    // The key's turn ends once the library holds the answer (see AnswerLocalApi).
    auto answer = [this, localApi, key, status, text, strategy = *strategy] {
        if (localApi) {
            // A list that failed is passed on as it is; a pool is attempted only over a 200
            // answer.
            if (status != 200) {
                localApi->Answer(key, status, text);
            } else {
                const auto [poolStatus, poolText] = MakeRequestedPool(strategy, text);
                localApi->Answer(key, poolStatus, poolText);
            }
        }
        EndLocalApiTurn(key);
    };
    // When no thread can be started the answer runs on this one; otherwise the caller would go on
    // waiting and the key's turn would not end.
    if (!Launch([answer](std::stop_token) { answer(); })) answer();
    return true;
}

}  // namespace tarvel::core
