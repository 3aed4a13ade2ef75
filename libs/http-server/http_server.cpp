// The local HTTP API server: GET /api/get_ip_list (and the control paths of control_paths.h,
// answered at once by a second callback) on IPv4, all interfaces. Each request is handed
// to the registered callback under a key made of its query values and waits until the client
// answers under that key (SetJsonData), or 60 s. A callback that returns non-zero cannot take the
// request: its callers are answered 503 "the client is not ready" at once.
//
// The client answers with an HTTP status (SetJsonAnswer; SetJsonData answers 200) and may ask
// whether anyone still waits for a key (IsAwaited) before it spends the account's IPs on it.
//
// One key is in the client's hands at a time: requests with another key queue until the current
// key is answered or nobody waits for it any more. The client serves one list request at a time
// and keeps its answer in one place, so two keys at once would overwrite each other there.
//
// A connection is admitted or closed when it is accepted, before anything is read: a peer on
// another host (unless [LocalApi] allow_lan=1), one beyond the cap on open sessions, or one whose
// descriptor lies in the reserve kept for the relays that share the process.
//
// Every answer is counted by path and status (GetRequestCounts) for the client's metrics.
//
// Everything runs on the one thread that called Start; SetJsonData posts onto it.
#include <utility>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "answer_clock.h"
#include "common/module_folder.h"
#include "common/swallowed.h"
#include "control_paths.h"
#include "request_counts.h"
#include "request_rules.h"

#define TARVEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace tarvel::httpserver;

using Callback = int (*)(const char*, const char*, const char*, const char*, const char*, const char*, const char*);
using ControlAnswer = void (*)(void* context, int status, const char* body, int bodyLen);
using ControlCallback = int (*)(const char* path, const char* query, ControlAnswer answer, void* context);

constexpr auto kAnswerWait = std::chrono::seconds(60);
constexpr auto kIoTimeout = std::chrono::seconds(30);

std::atomic<const tarvel::common::IClock*> answerClock{nullptr};

// The steady clock, or the clock a test handed in.
struct AnswerClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr bool is_steady = true;
    static time_point now() {
        const auto* clock = answerClock.load();
        return clock ? clock->SteadyNow() : std::chrono::steady_clock::now();
    }
};

// A handed-in clock moves when its test says so, not with real time: the timer looks at it again
// every few milliseconds instead of sleeping the whole wait.
struct AnswerWaitTraits {
    static AnswerClock::duration to_wait_duration(const AnswerClock::duration& d) {
        return answerClock.load() ? std::min<AnswerClock::duration>(d, std::chrono::milliseconds(5)) : d;
    }
    static AnswerClock::duration to_wait_duration(const AnswerClock::time_point& t) {
        const auto now = AnswerClock::now();
        if (now + AnswerClock::duration::max() < t) return to_wait_duration(AnswerClock::duration::max());
        return to_wait_duration(t - now);
    }
};

using AnswerTimer = asio::basic_waitable_timer<AnswerClock, AnswerWaitTraits>;

std::vector<uint32_t> OwnAddresses() {
    std::vector<uint32_t> own;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return own;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
            own.push_back(ntohl(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr));
        }
    }
    ::freeifaddrs(list);
    return own;
}

// config.dat beside this library's own file.
bool ReadAllowLan() {
    const std::string folder = tarvel::common::ModuleFolder(reinterpret_cast<const void*>(&ReadAllowLan));
    return AllowLanSetting(tarvel::common::ReadFileHead(folder + "config.dat"));
}

class CSession;

class CServer {
public:
    asio::io_context ioc{1};
    std::atomic<Callback> callback{nullptr};
    std::atomic<ControlCallback> control{nullptr};
    std::atomic<bool> started{false};
    bool allowLan = false;

    void Wait(const std::shared_ptr<CSession>& session, const ListRequest& request);
    void Forget(const std::shared_ptr<CSession>& session, const std::string& key);
    void Answer(const std::string& key, int status, const std::string& data);
    // Any thread: whether some caller still waits for an answer under key.
    bool Awaited(const std::string& key) {
        std::lock_guard hold(awaitedMutex_);
        return awaited_.count(key) != 0;
    }
    // Any thread, when the client hands over its answer for key: from then on nobody waits for
    // another answer under key, although the answer reaches its callers a moment later on the
    // server's thread (callers of key who come meanwhile get that answer too).
    void Answering(const std::string& key) { SetAwaited(key, false); }

private:
    void Dispatch();
    void SetAwaited(const std::string& key, bool awaited) {
        std::lock_guard hold(awaitedMutex_);
        if (awaited) {
            awaited_.insert(key);
        } else {
            awaited_.erase(key);
        }
    }
    std::mutex awaitedMutex_;
    std::set<std::string> awaited_;  // the keys of pending_, readable from the client's threads

    struct Pending {
        ListRequest request;
        std::vector<std::shared_ptr<CSession>> waiters;
    };
    std::map<std::string, Pending> pending_;
    std::deque<std::string> queue_;
    std::optional<std::string> inFlight_;
};

CServer& Server() {
    static CServer* server = new CServer;  // lives until the process ends, like its threads
    return *server;
}

CRequestCounts& Counts() {
    static CRequestCounts* counts = new CRequestCounts;  // read by the client from any thread, until the end
    return *counts;
}

class CSession : public std::enable_shared_from_this<CSession> {
public:
    // lan: the peer is on another host.
    CSession(tcp::socket socket, bool lan) : stream_(std::move(socket)), timer_(stream_.get_executor()), lan_(lan) {
        ++open_;
        openLan_ += lan_;
    }
    ~CSession() {
        --open_;
        openLan_ -= lan_;
    }
    static int Open() { return open_; }
    static int OpenFromLan() { return openLan_; }

    void Run() {
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        parser_->body_limit(16 * 1024);
        stream_.expires_after(kIoTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
    }

    void Deliver(int status, const std::string& data) {
        if (done_) return;
        timer_.cancel();
        const bool json = !data.empty() && (data.front() == '{' || data.front() == '[');
        Reply(static_cast<http::status>(status), data,
              json ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
    }

    void Fail(http::status status, const std::string& reason) {
        if (done_) return;
        timer_.cancel();
        Reply(status, ErrorJson(static_cast<int>(status), reason), "application/json; charset=utf-8");
    }

private:
    static std::optional<std::string_view> Header(const http::request<http::string_body>& req, http::field f) {
        auto it = req.find(f);
        if (it == req.end()) return std::nullopt;
        return std::string_view(it->value().data(), it->value().size());
    }

    void OnRead(beast::error_code ec) {
        if (ec) {
            if (ec == http::error::header_limit || ec == http::error::body_limit || ec == http::error::bad_target ||
                ec == http::error::bad_method || ec == http::error::bad_version) {
                Fail(http::status::bad_request, "malformed request");
            }
            return;  // the peer went away or timed out: nothing to answer
        }
        stream_.expires_never();
        const auto& req = parser_->get();
        countedPath_ = CountedPath(std::string_view(req.target().data(), req.target().size()));

        if (!HostAllowed(Header(req, http::field::host))) {
            return Fail(http::status::forbidden, "the Host must be an IP address or localhost");
        }
        const auto site = req.find("Sec-Fetch-Site");
        if (!FetchSiteAllowed(site == req.end() ? std::nullopt
                                                : std::optional<std::string_view>(std::string_view(
                                                      site->value().data(), site->value().size())))) {
            return Fail(http::status::forbidden, "requests started by a web page are refused");
        }
        std::vector<std::string> own;
        if (const auto host = Header(req, http::field::host)) own.emplace_back(Trim(*host));
        beast::error_code localEc;
        const auto ownEnd = stream_.socket().local_endpoint(localEc);
        if (!localEc) own.push_back(ownEnd.address().to_string() + ":" + std::to_string(ownEnd.port()));
        if (!PageOriginAllowed(Header(req, http::field::origin), Header(req, http::field::referer), own)) {
            return Fail(http::status::forbidden, "requests started by a web page are refused");
        }
        if (req.method() != http::verb::get) {
            return Fail(http::status::method_not_allowed, "use GET");
        }
        if (auto control = SplitControlTarget(std::string_view(req.target().data(), req.target().size()))) {
            return AnswerControl(*control);
        }
        int status = 400;
        std::string reason;
        auto request = ParseListTarget(std::string_view(req.target().data(), req.target().size()), &status, &reason);
        if (!request) return Fail(static_cast<http::status>(status), reason);
        if (!Server().callback.load()) {
            return Fail(http::status::service_unavailable, "the client is not ready");
        }

        key_ = request->Key();
        timer_.expires_after(kAnswerWait);
        timer_.async_wait([self = shared_from_this()](beast::error_code waitEc) {
            if (waitEc || self->done_) return;
            Server().Forget(self, self->key_);
            self->Fail(http::status::gateway_timeout, "no answer from the client within 60 seconds");
        });
        Server().Wait(shared_from_this(), *request);
    }

    // The client answers a control path at once, on this thread.
    void AnswerControl(const ControlTarget& target) {
        const ControlCallback cb = Server().control.load();
        if (!cb) return Fail(http::status::service_unavailable, "the client is not ready");
        struct Answer {
            int status = 0;
            std::string body;
        } answer;
        cb(target.path.c_str(), target.query.c_str(),
           [](void* context, int status, const char* body, int bodyLen) {
               auto* a = static_cast<Answer*>(context);
               a->status = status;
               a->body = body && bodyLen > 0 ? std::string(body, static_cast<size_t>(bodyLen)) : std::string();
           },
           &answer);
        if (answer.status < 100 || answer.status > 599) {
            return Fail(http::status::internal_server_error, "no answer from the client");
        }
        Reply(static_cast<http::status>(answer.status), answer.body, ControlContentType(target.path));
    }

    void Reply(http::status status, const std::string& body, const char* contentType) {
        done_ = true;
        Counts().Add(countedPath_, static_cast<int>(status));
        auto res = std::make_shared<http::response<http::string_body>>(status, 11);
        res->set(http::field::content_type, contentType);
        res->set(http::field::cache_control, "no-store");
        res->keep_alive(false);
        res->body() = body;
        res->prepare_payload();
        stream_.expires_after(kIoTimeout);
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, size_t) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    AnswerTimer timer_;
    std::string key_;
    std::string_view countedPath_ = "other";
    bool done_ = false;
    const bool lan_;
    static inline int open_ = 0;     // sessions alive, on the server's one thread
    static inline int openLan_ = 0;  // those of them from other hosts
};

void CServer::Wait(const std::shared_ptr<CSession>& session, const ListRequest& request) {
    const std::string key = request.Key();
    auto [it, added] = pending_.try_emplace(key);
    it->second.waiters.push_back(session);
    if (added) {
        it->second.request = request;
        queue_.push_back(key);
        SetAwaited(key, true);
    }
    Dispatch();
}

void CServer::Forget(const std::shared_ptr<CSession>& session, const std::string& key) {
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    auto& waiters = it->second.waiters;
    waiters.erase(std::remove(waiters.begin(), waiters.end(), session), waiters.end());
    if (!waiters.empty()) return;
    pending_.erase(it);
    SetAwaited(key, false);
    if (inFlight_ == key) {
        inFlight_.reset();
        Dispatch();
    }
}

void CServer::Answer(const std::string& key, int status, const std::string& data) {
    auto it = pending_.find(key);
    if (it != pending_.end()) {
        const auto waiters = std::move(it->second.waiters);
        pending_.erase(it);
        SetAwaited(key, false);
        for (const auto& session : waiters) session->Deliver(status, data);
    }
    if (inFlight_ == key) {
        inFlight_.reset();
        Dispatch();
    }
}

void CServer::Dispatch() {
    while (!inFlight_ && !queue_.empty()) {
        const std::string key = queue_.front();
        queue_.pop_front();
        auto it = pending_.find(key);
        if (it == pending_.end()) continue;  // everyone waiting for it gave up
        inFlight_ = key;
        const Callback cb = callback.load();
        const auto& a = it->second.request.args;
        // A client that cannot take the request (it is not ready) says so at once: its callers
        // are answered now instead of holding every caller behind them.
        if (!cb || cb(a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str(), a[4].c_str(), a[5].c_str(),
                      a[6].c_str()) != 0) {
            const auto waiters = std::move(it->second.waiters);
            pending_.erase(it);
            SetAwaited(key, false);
            inFlight_.reset();
            for (const auto& session : waiters) {
                session->Deliver(503, ErrorJson(503, "the client is not ready"));
            }
        }
    }
}

// Local programs make a request or two at a time; more open sessions than this are an attack.
constexpr int kMaxSessions = 256;
// Of those, the ones peers on other hosts (allow_lan=1) can never take: this machine is served
// however many of them a LAN host holds.
constexpr int kLocalSlots = 64;

// The process's descriptor limit, and how many of them the API leaves to the relays that share the
// process: a connection is refused when its descriptor lies among the last ones below the limit.
int DescriptorReserveStart() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return INT_MAX;
    const auto limit = static_cast<long long>(std::min<rlim_t>(lim.rlim_cur, INT_MAX));
    return static_cast<int>(limit - std::min<long long>(limit / 4, 1024));
}

// Decided before anything is read: a peer that would be refused, or one beyond the API's share of
// the process, costs no descriptor beyond this moment.
// lan tells whether an admitted peer is on another host.
bool Admit(tcp::socket& socket, bool& lan) {
    if (CSession::Open() >= kMaxSessions || socket.native_handle() >= DescriptorReserveStart()) return false;
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    lan = ec || !peer.address().is_v4() || !PeerIsLocal(peer.address().to_v4().to_uint(), OwnAddresses());
    return !lan || (Server().allowLan && CSession::OpenFromLan() < kMaxSessions - kLocalSlots);
}

void Accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            bool lan = false;
            if (Admit(socket, lan)) std::make_shared<CSession>(std::move(socket), lan)->Run();
            // A socket not admitted closes here, unread.
        } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
            // Out of file descriptors: pause instead of spinning on the same error.
            auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(100));
            timer->async_wait([&acceptor, timer](beast::error_code) { Accept(acceptor); });
            return;
        }
        Accept(acceptor);
    });
}

}  // namespace

void tarvel::httpserver::SetAnswerClockForTesting(const tarvel::common::IClock* clock) { answerClock = clock; }

// Serves until Stop. Returns 0 after a Stop (at once when Stop came first), 1 for a bad port, 2
// when it cannot listen there, 3 when already serving.
TARVEL_EXPORT int Start(const char* port, int portLen) {
    if (!port || portLen <= 0 || portLen > 5) return 1;
    unsigned value = 0;
    for (int i = 0; i < portLen; ++i) {
        if (port[i] < '0' || port[i] > '9') return 1;
        value = value * 10 + static_cast<unsigned>(port[i] - '0');
    }
    if (value == 0 || value > 65535) return 1;
    CServer& server = Server();
    if (server.started.exchange(true)) return 3;
    server.allowLan = ReadAllowLan();

    tcp::acceptor acceptor(server.ioc);
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(value));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        server.started = false;
        return 2;
    }
    Accept(acceptor);
    auto guard = asio::make_work_guard(server.ioc);
    while (!server.ioc.stopped()) {
        try {
            server.ioc.run();
        } catch (...) {
            // One bad exchange must not end the service; it is recorded, not hidden.
            tarvel::common::RecordSwallowedException("the local API's run loop");
        }
    }
    return 0;
}

// Ends serving for the rest of the process: a running Start returns soon; a later one serves nothing.
TARVEL_EXPORT int Stop() {
    Server().ioc.stop();
    return 0;
}

// Answers every caller waiting under key with an HTTP status from 200 to 599 and the data.
TARVEL_EXPORT int SetJsonAnswer(const char* key, int keyLen, int status, const char* data, int dataLen) {
    if (!key || keyLen < 0 || dataLen < 0 || (!data && dataLen > 0) || status < 200 || status > 599) return 1;
    std::string k(key, static_cast<size_t>(keyLen));
    std::string d = data ? std::string(data, static_cast<size_t>(dataLen)) : std::string();
    Server().Answering(k);
    asio::post(Server().ioc, [k = std::move(k), status, d = std::move(d)] { Server().Answer(k, status, d); });
    return 0;
}

TARVEL_EXPORT int SetJsonData(const char* key, int keyLen, const char* data, int dataLen) {
    return SetJsonAnswer(key, keyLen, 200, data, dataLen);
}

// 1 while some caller waits for an answer under key, 0 when nobody does (any more).
TARVEL_EXPORT int IsAwaited(const char* key, int keyLen) {
    if (!key || keyLen < 0) return 0;
    return Server().Awaited(std::string(key, static_cast<size_t>(keyLen))) ? 1 : 0;
}

TARVEL_EXPORT int RegisterCallbackHttpServer(Callback callback) {
    Server().callback = callback;
    return 0;
}

// The callback for the control paths (control_paths.h): it gets the path and the query and must call
// answer(context, status, body, bodyLen) before it returns.
TARVEL_EXPORT int RegisterControlHttpServer(ControlCallback callback) {
    Server().control = callback;
    return 0;
}

// The requests answered so far: one line per path and status, "path TAB status TAB count LF".
// Copies up to outLen bytes into out and returns the whole text's length (larger than outLen:
// call again with room for it).
TARVEL_EXPORT int GetRequestCounts(char* out, int outLen) {
    const std::string text = Counts().Text();
    if (out && outLen > 0) text.copy(out, std::min(text.size(), static_cast<size_t>(outLen)));
    return static_cast<int>(text.size());
}

// Exceptions the run loop caught and recorded so far (for tests and diagnostics; the client does not
// need it).
TARVEL_EXPORT long long SwallowedExceptionCount() {
    return static_cast<long long>(tarvel::common::SwallowedExceptions());
}
