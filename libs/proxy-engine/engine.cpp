#include "engine.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "protocol.h"
#include "proxy_pool.h"
#include "session.h"
#include "session_set.h"
#include "settings.h"
#include "worker_pool.h"

namespace tarvel::engine {

namespace {

// More proxies than anyone binds: a bound on the work of one start.
constexpr size_t kMaxPoolMembers = 4096;
// The acceptor waits this long when the file table is full, instead of spinning on accept.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Connections taken per wake of the listener before its thread's other work has a turn.
constexpr int kAcceptBatch = 32;
// At the end, how long the threads may take to finish the closes of the tunnels they hold.
constexpr auto kStopGrace = std::chrono::milliseconds(2000);
// A listener that refuses connections says so at most this often.
constexpr auto kRefusalLogEvery = std::chrono::seconds(60);

// One listening port. Its connections are accepted on one engine thread (a relay's) or on several
// (a pool's: each of them accepts from the same socket, so whichever thread is free takes the next
// connection); a connection's tunnel runs on the thread that accepted it, with no hand-over.
class CListener : public std::enable_shared_from_this<CListener> {
public:
    explicit CListener(const std::vector<asio::io_context*>& contexts) {
        for (asio::io_context* ctx : contexts) units_.push_back(std::make_unique<CUnit>(*ctx));
    }

    int Open(const tcp::endpoint& at) {
        boost::system::error_code ec;
        // Closed on exec from the start: a program the client starts (its own restarted copy, a
        // helper) must not hold the port open after the relay stops.
        const int fd = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) return kInternalFault;
        tcp::acceptor& acceptor = units_[0]->acceptor;
        acceptor.assign(at.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            return kInternalFault;
        }
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        // Accepted connections inherit it: no option call per connection.
        if (!ec) acceptor.set_option(tcp::no_delay(true), ec);
        if (at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
        acceptor.bind(at, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        for (size_t i = 1; i < units_.size() && !ec; ++i) {
            // The other threads accept from the same socket through descriptors of their own.
            const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (copy < 0) ec = boost::system::error_code(errno, boost::system::system_category());
            else if (units_[i]->acceptor.assign(at.protocol(), copy, ec); ec) ::close(copy);
        }
        if (ec) {
            boost::system::error_code ignored;
            for (auto& unit : units_) unit->acceptor.close(ignored);
            return kCannotListen;
        }
        at_ = at;
        addrText_ = at.address().to_string();
        return kStarted;
    }

    // route's figures start from zero unless it leads to the proxy the listener led to already
    // (or, for a pool, unless the listener was a pool already). pool: route's chooser, or null.
    void SetRoute(std::shared_ptr<CRoute> route, std::shared_ptr<CProxyPool> pool = nullptr) {
        std::lock_guard lock(mutex_);
        if (route_ && !pool && !pool_ && route_->upstream == route->upstream && route_->user == route->user &&
            route_->password == route->password) {
            route->stats = route_->stats;
        }
        route_ = std::move(route);
        pool_ = std::move(pool);
    }

    // The state line of this listener.
    std::string State() {
        std::string line;
        AppendState(line);
        return line;
    }
    void AppendState(std::string& out) {
        AppendStateLine(out, addrText_, at_.port(), Stats()->Snapshot());
        // Bytes that left a session's send queue without waking it (the program read on while the
        // relay waited for the proxy) are counted on the sessions' own threads, for the next read.
        if (sessions_->uncounted.load(std::memory_order_relaxed)) {
            for (auto& unit : units_) {
                asio::post(unit->context, [sessions = sessions_, ctx = &unit->context] { sessions->CountDelivered(*ctx); });
            }
        }
    }
    // The figures of the proxy the listener leads to now (a pool's own figures for a pool).
    std::shared_ptr<const CListenerStats> Stats() const {
        std::lock_guard lock(mutex_);
        return route_->stats;
    }
    // The pool served here, or null for a relay.
    std::shared_ptr<CProxyPool> Pool() const {
        std::lock_guard lock(mutex_);
        return pool_;
    }
    // The figures a pool keeps for one of its proxies, to be kept when the pool is replaced by one
    // that has the same proxy (null when there is none), and the pool's own figures.
    std::shared_ptr<CListenerStats> PoolMemberStats(const CRoute& like) const {
        std::lock_guard lock(mutex_);
        if (!pool_) return nullptr;
        for (size_t i = 0; i < pool_->Size(); ++i) {
            const CRoute& r = *pool_->Member(i).route;
            if (r.upstream == like.upstream && r.user == like.user && r.password == like.password) return r.stats;
        }
        return nullptr;
    }
    std::shared_ptr<CListenerStats> PoolStats() const {
        std::lock_guard lock(mutex_);
        return pool_ ? route_->stats : nullptr;
    }

    void StartAccepting() {
        for (auto& unit : units_)
            asio::post(unit->acceptor.get_executor(), [self = shared_from_this(), u = unit.get()] { self->Accept(*u); });
    }

    // Closes the listener (its port is free when this returns) and every tunnel it opened.
    void Stop() {
        OnEveryThread([](CUnit& unit) {
            boost::system::error_code ec;
            unit.pause.cancel();
            unit.acceptor.close(ec);
        });
        sessions_->CloseAll();
        // The tunnels close on their threads, in the order their closes were posted: once a
        // handler posted after them runs on each thread, none of them holds a socket on the port.
        OnEveryThread([](CUnit&) {});
    }

private:
    // What one engine thread holds of the listener.
    struct CUnit {
        explicit CUnit(asio::io_context& ctx) : context(ctx), acceptor(ctx), pause(ctx) {}
        asio::io_context& context;
        tcp::acceptor acceptor;
        asio::steady_timer pause;
        std::optional<std::chrono::steady_clock::time_point> toldAt;  // this thread only
        uint64_t refusedSinceTold = 0;
    };

    // Runs what on each unit's thread and waits for all of them.
    template <class F>
    void OnEveryThread(F what) {
        std::vector<std::promise<void>> done(units_.size());
        for (size_t i = 0; i < units_.size(); ++i) {
            asio::post(units_[i]->context, [&what, &done, i, u = units_[i].get()] {
                what(*u);
                done[i].set_value();
            });
        }
        for (auto& d : done) d.get_future().wait();
    }

    // Connections are taken with accept4 rather than Asio's accept: closed on exec from the start,
    // and with the peer's address from the call itself (no fcntl and no getpeername each).
    void Accept(CUnit& unit) {
        unit.acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this(), &unit](const boost::system::error_code& ec) {
            if (ec == asio::error::operation_aborted || !unit.acceptor.is_open()) return;
            self->TakeConnections(unit);
        });
    }

    void TakeConnections(CUnit& unit) {
        // A listener that several threads accept from takes one connection per turn, so that
        // whichever thread is free takes the next.
        const int batch = units_.size() > 1 ? 1 : kAcceptBatch;
        for (int taken = 0; taken < batch; ++taken) {
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            const int fd = ::accept4(unit.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC);
            if (fd < 0) {
                const int e = errno;
                // Nothing left, or another thread of a pool took the connection this one was woken for.
                if (e == EAGAIN || e == EWOULDBLOCK) return Accept(unit);
                // The file table is full: wait instead of spinning on accept.
                if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return PauseAccepting(unit);
                continue;  // the connection ended before it was taken, or a signal: the next one
            }
            boost::system::error_code ec;
            tcp::socket socket(unit.context);
            socket.assign(at_.protocol(), fd, ec);
            if (ec) {
                ::close(fd);
                continue;
            }
            tcp::endpoint peer;
            if (fromLen <= peer.capacity()) {
                std::memcpy(peer.data(), &from, fromLen);
                peer.resize(fromLen);
            }
            Serve(unit, std::move(socket), peer.address());
        }
        // Others wait on this thread too: the rest of the backlog after them.
        asio::post(unit.context, [self = shared_from_this(), &unit] {
            if (unit.acceptor.is_open()) self->TakeConnections(unit);
        });
    }

    // Pending clients stay in the backlog until descriptors are free again.
    void PauseAccepting(CUnit& unit) {
        Tell(unit, "out of file descriptors with " + std::to_string(Stats()->Snapshot().open) +
                       " sessions open; new connections wait");
        unit.pause.expires_after(kAcceptPause);
        unit.pause.async_wait([self = shared_from_this(), &unit](const boost::system::error_code& e) {
            if (!e && unit.acceptor.is_open()) self->Accept(unit);
        });
    }

    // A connection's tunnel runs on the thread that accepted it.
    void Serve(CUnit& unit, tcp::socket socket, const asio::ip::address& peer) {
        std::shared_ptr<const CRoute> route;
        {
            std::lock_guard lock(mutex_);
            route = route_;
        }
        const int cap = route->maxConnsPerPeer;
        const std::shared_ptr<CListenerStats> stats = route->stats;
        auto session = std::make_shared<CSession>(std::move(socket), PeerKey(peer), std::move(route), sessions_);
        switch (sessions_->Add(session.get(), cap)) {
        case CSessionSet::AddResult::kAdded: return session->Start();
        case CSessionSet::AddResult::kStopped: return;
        case CSessionSet::AddResult::kOverCap: return Refuse(unit, *session, peer, *stats, cap);
        }
    }

    // The peer of a new connection holds its limit of sessions on this port: closed at once.
    void Refuse(CUnit& unit, CSession& session, const asio::ip::address& peer, CListenerStats& stats, int cap) {
        stats.Refused();
        ++unit.refusedSinceTold;
        Tell(unit, "refused " + std::to_string(unit.refusedSinceTold) + " connection(s) from " + peer.to_string() +
                       ", which holds " + std::to_string(cap) + " sessions already (max_conns_per_peer)");
        session.Close();
    }

    // A line on standard error, at most once per kRefusalLogEvery per thread; on unit's thread.
    void Tell(CUnit& unit, const std::string& what) {
        const auto now = std::chrono::steady_clock::now();
        if (unit.toldAt && now - *unit.toldAt < kRefusalLogEvery) return;
        unit.toldAt = now;
        unit.refusedSinceTold = 0;
        std::fprintf(stderr, "tarvel relay %s:%u: %s\n", at_.address().to_string().c_str(), unsigned(at_.port()),
                     what.c_str());
    }

    std::vector<std::unique_ptr<CUnit>> units_;
    tcp::endpoint at_;
    std::string addrText_;  // at_'s address as the state line writes it
    mutable std::mutex mutex_;
    std::shared_ptr<const CRoute> route_;
    std::shared_ptr<CProxyPool> pool_;
    std::shared_ptr<CSessionSet> sessions_ = std::make_shared<CSessionSet>();
};

class CEngine {
public:
    static CEngine& Instance() {
        // The object itself is never destroyed: a thread of the program may still call in while
        // the process ends, and finds a stopped engine then, not a destroyed one. Its threads are
        // stopped and joined by the guard, with the process's other static objects (or when the
        // library is unloaded), before the objects they use are gone.
        static CEngine* engine = new CEngine;
        static const CStopAtExit guard{*engine};
        return *engine;
    }

    int Start(const StartRequest& q) {
        tcp::endpoint listen_at;
        if (!ParseListen(q.listenAddr, q.listenPort, listen_at)) return kBadArgument;
        auto route = NewRoute(q.ip, q.port, q.user, q.password, nullptr);
        if (!route) return kBadArgument;

        std::string key = Key(listen_at);
        std::lock_guard lock(mutex_);
        if (stopped_) return kInternalFault;
        if (auto it = listeners_.find(key); it != listeners_.end()) {
            it->second->SetRoute(std::move(route));  // new connections go to the new proxy
            return kStarted;
        }
        auto listener = std::make_shared<CListener>(std::vector<asio::io_context*>{&NextContext()});
        if (int rc = listener->Open(listen_at); rc != kStarted) return rc;
        listener->SetRoute(std::move(route));
        listener->StartAccepting();
        listeners_.emplace(std::move(key), std::move(listener));
        return kStarted;
    }

    int StartPool(const PoolRequest& q) {
        tcp::endpoint listen_at;
        PoolStrategy strategy;
        std::vector<PoolMemberText> lines;
        if (!ParseListen(q.listenAddr, q.listenPort, listen_at) || !ParsePoolStrategy(q.strategy, strategy) ||
            !ParsePoolMembers(q.members, lines) || lines.empty() || lines.size() > kMaxPoolMembers)
            return kBadArgument;
        const std::string key = Key(listen_at);
        std::shared_ptr<CListener> serving;  // the pool listening there already
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return kInternalFault;
            if (auto it = listeners_.find(key); it != listeners_.end()) {
                // A relay's port stays a relay: a pool's tunnels need the threads of a pool.
                if (!it->second->Pool()) return kCannotListen;
                serving = it->second;
            }
        }
        // The pool's own figures and those of each proxy it keeps go on from where they were.
        std::shared_ptr<CListenerStats> total = serving ? serving->PoolStats() : nullptr;
        if (!total) total = std::make_shared<CListenerStats>();
        std::vector<std::unique_ptr<CProxyPool::CMember>> members;
        for (const PoolMemberText& line : lines) {
            auto route = NewRoute(line.host, line.port, line.user, line.password, total);
            if (!route) return kBadArgument;
            if (auto kept = serving ? serving->PoolMemberStats(*route) : nullptr) route->stats = std::move(kept);
            auto member = std::make_unique<CProxyPool::CMember>();
            member->host = line.host;
            member->port = route->upstream.port();
            member->route = std::move(route);
            members.push_back(std::move(member));
        }
        const EngineSettings& settings = settings_;
        PoolLimits limits;
        limits.maxFails = uint32_t(settings.poolMaxFails);
        limits.failTimeoutMs = settings.poolFailTimeoutMs;
        auto pool = std::make_shared<CProxyPool>(strategy, std::move(members), limits);
        // The pool's own route: the time limits, the pool's figures, and its chooser.
        auto route = SettingsRoute();
        route->stats = total;
        route->chooser = pool;

        std::lock_guard lock(mutex_);
        if (stopped_) return kInternalFault;
        if (auto it = listeners_.find(key); it != listeners_.end()) {
            if (it->second != serving) return kCannotListen;  // replaced meanwhile by a relay
            it->second->SetRoute(std::move(route), std::move(pool));
            return kStarted;
        }
        auto listener = std::make_shared<CListener>(workers_.Spread(unsigned(settings.poolThreads)));
        if (int rc = listener->Open(listen_at); rc != kStarted) return rc;
        listener->SetRoute(std::move(route), std::move(pool));
        listener->StartAccepting();
        listeners_.emplace(key, std::move(listener));
        return kStarted;
    }

    // 0 done, 1 no pool there or no such member.
    int SetPoolMember(std::string_view addr, std::string_view port, int index, bool up, int latencyMs) {
        auto pool = PoolAt(addr, port);
        return pool && index >= 0 && pool->SetMember(size_t(index), up, latencyMs) ? 0 : 1;
    }

    bool PoolState(std::string_view addr, std::string_view port, std::string& text) {
        text.clear();
        tcp::endpoint at;
        if (!ParseListen(addr, port, at)) return false;
        std::shared_ptr<CListener> listener;
        {
            std::lock_guard lock(mutex_);
            auto it = listeners_.find(Key(at));
            if (it == listeners_.end()) return true;
            listener = it->second;
        }
        auto pool = listener->Pool();
        if (pool) pool->AppendState(text, listener->Stats()->Snapshot());
        return true;
    }

    int Stop(std::string_view addr, std::string_view port) {
        tcp::endpoint at;
        if (!ParseListen(addr, port, at)) return 1;
        std::shared_ptr<CListener> listener;
        {
            std::lock_guard lock(mutex_);
            auto it = listeners_.find(Key(at));
            if (it == listeners_.end()) return 1;
            listener = std::move(it->second);
            listeners_.erase(it);
        }
        listener->Stop();
        return 0;
    }

    bool State(std::string_view addr, std::string_view port, std::string& text) {
        text.clear();
        const bool all = addr.empty() && port.empty();
        tcp::endpoint at;
        if (!all && !ParseListen(addr, port, at)) return false;
        std::lock_guard lock(mutex_);
        if (!all) {
            if (auto it = listeners_.find(Key(at)); it != listeners_.end()) text = it->second->State();
            return true;
        }
        text.reserve(listeners_.size() * 80);
        for (const auto& [key, listener] : listeners_) listener->AppendState(text);
        return true;
    }

private:
    struct CStopAtExit {
        CEngine& engine;
        ~CStopAtExit() { engine.StopAll(); }
    };

    CEngine() : workers_(ThreadCount()) { RaiseFileLimit(); }

    // Every listener and tunnel is closed on its own thread, then the threads are joined. Later
    // starts fail.
    void StopAll() {
        std::map<std::string, std::shared_ptr<CListener>> listeners;
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            listeners.swap(listeners_);
        }
        for (auto& [key, listener] : listeners) listener->Stop();
        listeners.clear();
        workers_.Shutdown(kStopGrace);
    }

    static unsigned ThreadCount() {
        const unsigned n = std::thread::hardware_concurrency();
        return n < 2 ? 2 : n > 4 ? 4 : n;
    }

    asio::io_context& NextContext() { return workers_.Next(); }

    // A route to the proxy at host:port with the engine's settings; null for a bad argument.
    // parent: the pool's figures, for a pool's proxy.
    std::shared_ptr<CRoute> NewRoute(std::string_view host, std::string_view port, std::string_view user,
                                     std::string_view password, std::shared_ptr<CListenerStats> parent) {
        tcp::endpoint upstream;
        if (!Resolve(host, port, upstream)) return nullptr;
        if (user.size() > 255 || password.size() > 255) return nullptr;
        auto route = SettingsRoute();
        route->upstream = upstream;
        route->user = std::string(user);
        route->password = std::string(password);
        if (parent) route->stats = std::make_shared<CListenerStats>(std::move(parent));
        return route;
    }

    // A route with the engine's settings and no proxy yet.
    std::shared_ptr<CRoute> SettingsRoute() const {
        const EngineSettings& settings = settings_;
        auto route = std::make_shared<CRoute>();
        route->httpUpstream = settings.httpUpstream;
        route->handshakeTimeoutMs = settings.handshakeTimeoutMs;
        route->connectTimeoutMs = settings.connectTimeoutMs;
        route->idleTimeoutMs = settings.idleTimeoutMs;
        route->halfcloseTimeoutMs = settings.halfcloseTimeoutMs;
        route->maxConnsPerPeer = settings.maxConnsPerPeer;
        return route;
    }

    std::shared_ptr<CProxyPool> PoolAt(std::string_view addr, std::string_view port) {
        tcp::endpoint at;
        if (!ParseListen(addr, port, at)) return nullptr;
        std::lock_guard lock(mutex_);
        auto it = listeners_.find(Key(at));
        return it == listeners_.end() ? nullptr : it->second->Pool();
    }

    static void RaiseFileLimit() {
        // Every tunnel costs two descriptors; use all the process may have.
        rlimit lim{};
        if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
            lim.rlim_cur = lim.rlim_max;
            setrlimit(RLIMIT_NOFILE, &lim);
        }
    }

    static bool ParseListen(std::string_view addr, std::string_view portText, tcp::endpoint& at) {
        uint16_t port = 0;
        if (!ParsePort(portText, port)) return false;
        std::string host(addr);
        if (host == "localhost") host = "127.0.0.1";
        boost::system::error_code ec;
        auto ip = asio::ip::make_address(host, ec);
        if (ec) return false;
        at = tcp::endpoint(ip, port);
        return true;
    }

    static bool Resolve(std::string_view hostText, std::string_view portText, tcp::endpoint& at) {
        uint16_t port = 0;
        if (hostText.empty() || !ParsePort(portText, port)) return false;
        std::string host(hostText);
        boost::system::error_code ec;
        auto ip = asio::ip::make_address(host, ec);
        if (!ec) {
            at = tcp::endpoint(ip, port);
            return true;
        }
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
        if (res->ai_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(res->ai_addr);
            at = tcp::endpoint(asio::ip::address_v4(ntohl(a->sin_addr.s_addr)), port);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(res->ai_addr);
            asio::ip::address_v6::bytes_type b;
            std::copy(std::begin(a->sin6_addr.s6_addr), std::end(a->sin6_addr.s6_addr), b.begin());
            at = tcp::endpoint(asio::ip::address_v6(b), port);
        }
        freeaddrinfo(res);
        return true;
    }

    static std::string Key(const tcp::endpoint& at) { return at.address().to_string() + "|" + std::to_string(at.port()); }

    // Read once: a relay start must not cost a read of a file that may have grown without bound.
    const EngineSettings settings_ = LoadEngineSettings();
    CWorkerPool workers_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<CListener>> listeners_;
    bool stopped_ = false;  // under mutex_
};

}  // namespace

int StartRelay(const StartRequest& request) {
    try {
        return CEngine::Instance().Start(request);
    } catch (...) {
        return kInternalFault;
    }
}

int StopRelay(std::string_view listenAddr, std::string_view listenPort) {
    try {
        return CEngine::Instance().Stop(listenAddr, listenPort);
    } catch (...) {
        return 1;
    }
}

int StartProxyPool(const PoolRequest& request) {
    try {
        return CEngine::Instance().StartPool(request);
    } catch (...) {
        return kInternalFault;
    }
}

int SetPoolMember(std::string_view listenAddr, std::string_view listenPort, int index, bool up, int latencyMs) {
    try {
        return CEngine::Instance().SetPoolMember(listenAddr, listenPort, index, up, latencyMs);
    } catch (...) {
        return 1;
    }
}

bool PoolState(std::string_view listenAddr, std::string_view listenPort, std::string& text) {
    try {
        return CEngine::Instance().PoolState(listenAddr, listenPort, text);
    } catch (...) {
        return false;
    }
}

bool RelayState(std::string_view listenAddr, std::string_view listenPort, std::string& text) {
    try {
        return CEngine::Instance().State(listenAddr, listenPort, text);
    } catch (...) {
        return false;
    }
}

}  // namespace tarvel::engine
