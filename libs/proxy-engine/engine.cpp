#include "engine.h"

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
#include "session.h"
#include "session_set.h"
#include "settings.h"
#include "worker_pool.h"

namespace tarvel::engine {

namespace {

// The acceptor waits this long when the file table is full, instead of spinning on accept.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Connections taken per wake of the listener before its thread's other work has a turn.
constexpr int kAcceptBatch = 32;
// At the end, how long the threads may take to finish the closes of the tunnels they hold.
constexpr auto kStopGrace = std::chrono::milliseconds(2000);
// A listener that refuses connections says so at most this often.
constexpr auto kRefusalLogEvery = std::chrono::seconds(60);

class CListener : public std::enable_shared_from_this<CListener> {
public:
    explicit CListener(asio::io_context& ctx) : acceptor_(ctx), pause_(ctx) {}

    int Open(const tcp::endpoint& at) {
        boost::system::error_code ec;
        // Closed on exec from the start: a program the client starts (its own restarted copy, a
        // helper) must not hold the port open after the relay stops.
        const int fd = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) return kInternalFault;
        acceptor_.assign(at.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            return kInternalFault;
        }
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        // Accepted connections inherit it: no option call per connection.
        if (!ec) acceptor_.set_option(tcp::no_delay(true), ec);
        if (at.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true), ec);
        acceptor_.bind(at, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            return kCannotListen;
        }
        at_ = at;
        addrText_ = at.address().to_string();
        return kStarted;
    }

    // route's figures start from zero unless it leads to the proxy the listener led to already.
    void SetRoute(std::shared_ptr<CRoute> route) {
        std::lock_guard lock(mutex_);
        if (route_ && route_->upstream == route->upstream && route_->user == route->user &&
            route_->password == route->password) {
            route->stats = route_->stats;
        }
        route_ = std::move(route);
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
        // relay waited for the proxy) are counted on the sessions' own thread, for the next read.
        if (sessions_->uncounted.load(std::memory_order_relaxed)) {
            asio::post(acceptor_.get_executor(), [sessions = sessions_] { sessions->CountDelivered(); });
        }
    }
    // The figures of the proxy the listener leads to now.
    std::shared_ptr<const CListenerStats> Stats() const {
        std::lock_guard lock(mutex_);
        return route_->stats;
    }

    void StartAccepting() {
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(); });
    }

    // Closes the listener (its port is free when this returns) and every tunnel it opened.
    void Stop() {
        std::promise<void> closed;
        asio::post(acceptor_.get_executor(), [this, &closed] {
            boost::system::error_code ec;
            pause_.cancel();
            acceptor_.close(ec);
            closed.set_value();
        });
        closed.get_future().wait();
        sessions_->CloseAll();
        // The tunnels close on this listener's thread, in the order their closes were posted: once
        // a handler posted after them runs, none of them holds a socket on the port any more.
        std::promise<void> tunnelsClosed;
        asio::post(acceptor_.get_executor(), [&tunnelsClosed] { tunnelsClosed.set_value(); });
        tunnelsClosed.get_future().wait();
    }

private:
    // Connections are taken with accept4 rather than Asio's accept: closed on exec from the start,
    // and with the peer's address from the call itself (no fcntl and no getpeername each).
    void Accept() {
        acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
            self->TakeConnections();
        });
    }

    void TakeConnections() {
        // A listener's tunnels run on the listener's own thread: no hand-over between threads per
        // connection. Listeners are spread over the pool instead.
        for (int taken = 0; taken < kAcceptBatch; ++taken) {
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC);
            if (fd < 0) {
                const int e = errno;
                if (e == EAGAIN || e == EWOULDBLOCK) return Accept();
                // The file table is full: wait instead of spinning on accept.
                if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return PauseAccepting();
                continue;  // the connection ended before it was taken, or a signal: the next one
            }
            boost::system::error_code ec;
            tcp::socket socket(acceptor_.get_executor());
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
            Serve(std::move(socket), peer.address());
        }
        // Others wait on this thread too: the rest of the backlog after them.
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            if (self->acceptor_.is_open()) self->TakeConnections();
        });
    }

    // Pending clients stay in the backlog until descriptors are free again.
    void PauseAccepting() {
        Tell("out of file descriptors with " + std::to_string(Stats()->Snapshot().open) + " sessions open; new connections wait");
        pause_.expires_after(kAcceptPause);
        pause_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
            if (!e && self->acceptor_.is_open()) self->Accept();
        });
    }

    void Serve(tcp::socket socket, const asio::ip::address& peer) {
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
        case CSessionSet::AddResult::kOverCap: return Refuse(*session, peer, *stats, cap);
        }
    }

    // The peer of a new connection holds its limit of sessions on this port: closed at once.
    void Refuse(CSession& session, const asio::ip::address& peer, CListenerStats& stats, int cap) {
        stats.Refused();
        ++refusedSinceTold_;
        Tell("refused " + std::to_string(refusedSinceTold_) + " connection(s) from " + peer.to_string() + ", which holds " +
             std::to_string(cap) + " sessions already (max_conns_per_peer)");
        session.Close();
    }

    // A line on standard error, at most once per kRefusalLogEvery; on the acceptor's thread.
    void Tell(const std::string& what) {
        const auto now = std::chrono::steady_clock::now();
        if (toldAt_ && now - *toldAt_ < kRefusalLogEvery) return;
        toldAt_ = now;
        refusedSinceTold_ = 0;
        std::fprintf(stderr, "tarvel relay %s:%u: %s\n", at_.address().to_string().c_str(), unsigned(at_.port()),
                     what.c_str());
    }

    tcp::acceptor acceptor_;
    tcp::endpoint at_;
    std::string addrText_;  // at_'s address as the state line writes it
    asio::steady_timer pause_;
    mutable std::mutex mutex_;
    std::shared_ptr<const CRoute> route_;
    std::shared_ptr<CSessionSet> sessions_ = std::make_shared<CSessionSet>();
    std::optional<std::chrono::steady_clock::time_point> toldAt_;  // the acceptor's thread only
    uint64_t refusedSinceTold_ = 0;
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
        tcp::endpoint listen_at, upstream;
        if (!ParseListen(q.listenAddr, q.listenPort, listen_at)) return kBadArgument;
        if (!Resolve(q.ip, q.port, upstream)) return kBadArgument;
        if (q.user.size() > 255 || q.password.size() > 255) return kBadArgument;

        const EngineSettings& settings = settings_;
        auto route = std::make_shared<CRoute>();
        route->upstream = upstream;
        route->user = std::string(q.user);
        route->password = std::string(q.password);
        route->httpUpstream = settings.httpUpstream;
        route->handshakeTimeoutMs = settings.handshakeTimeoutMs;
        route->connectTimeoutMs = settings.connectTimeoutMs;
        route->idleTimeoutMs = settings.idleTimeoutMs;
        route->halfcloseTimeoutMs = settings.halfcloseTimeoutMs;
        route->maxConnsPerPeer = settings.maxConnsPerPeer;

        std::string key = Key(listen_at);
        std::lock_guard lock(mutex_);
        if (stopped_) return kInternalFault;
        if (auto it = listeners_.find(key); it != listeners_.end()) {
            it->second->SetRoute(std::move(route));  // new connections go to the new proxy
            return kStarted;
        }
        auto listener = std::make_shared<CListener>(NextContext());
        if (int rc = listener->Open(listen_at); rc != kStarted) return rc;
        listener->SetRoute(std::move(route));
        listener->StartAccepting();
        listeners_.emplace(std::move(key), std::move(listener));
        return kStarted;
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

bool RelayState(std::string_view listenAddr, std::string_view listenPort, std::string& text) {
    try {
        return CEngine::Instance().State(listenAddr, listenPort, text);
    } catch (...) {
        return false;
    }
}

}  // namespace tarvel::engine
