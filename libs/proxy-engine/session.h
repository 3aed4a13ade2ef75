// One local connection: detects its protocol, opens a tunnel through the upstream proxy and moves
// bytes both ways until both sides are done. Every handler of a session runs on the one engine
// thread that owns its sockets, so a session needs no locks of its own.
#pragma once

#include <utility>  // before Asio (Boost 1.74 under C++20)

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "listener_stats.h"
#include "pools.h"
#include "protocol.h"

namespace tarvel::engine {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Where a listener sends its new connections. Replaced as a whole when the listener is retargeted;
// open sessions keep the one they started with.
struct CRoute {
    tcp::endpoint upstream;
    std::string user;
    std::string password;
    bool httpUpstream = false;
    int handshakeTimeoutMs = 10000;
    int connectTimeoutMs = 15000;
    int idleTimeoutMs = 60000;
};

// Reads and drops what a non-blocking socket has received, up to limit bytes; returns how many.
size_t DrainUpTo(int fd, size_t limit);

class CSession;

// The open sessions of one listener, so that stopping the listener closes its tunnels.
class CSessionSet {
public:
    // False once CloseAll has run: the session must not start.
    bool Add(CSession* s);
    void Remove(CSession* s);
    // Asks every session to close on its own thread; later Adds fail.
    void CloseAll();

    CListenerStats stats;

private:
    std::mutex mutex_;
    CSession* head_ = nullptr;
    bool closed_ = false;
};

class CSession : public std::enable_shared_from_this<CSession> {
public:
    CSession(tcp::socket client, std::shared_ptr<const CRoute> route, std::shared_ptr<CSessionSet> set);
    ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // Call on the session's own executor.
    void Start();
    void Close();
    asio::any_io_executor Executor() { return client_.get_executor(); }

private:
    friend class CSessionSet;
    enum class Phase : uint8_t {
        Detect, Socks5Greeting, Socks5Request, Socks4, HttpHead, HttpBody, HttpHold,
        Connecting, UpGreeting, UpAuth, UpReply, UpHttp, Tunnel, Failing, Closed
    };
    using Step = void (CSession::*)();

    // One direction of a tunnel: 0 client to upstream, 1 upstream to client.
    struct CPump {
        CPipe pipe;
        char* buffer = nullptr;  // copy mode only
        size_t pending = 0;      // bytes read but not yet written
        uint32_t offset = 0;     // copy mode: where the pending bytes start in buffer
        bool copy = false;
        bool noSplice = false;  // the socket refused splice: copy mode for good
        bool eof = false;
        bool done = false;
    };

    void WaitClient();
    void WaitUpstream();
    void OnClientBytes();   // reads what is there, then handles it
    void OnClientData();    // handles what in_ holds
    void OnUpstreamBytes();
    void OnClientEof();
    void OnTimeout();
    // What the session's one timer is waiting for.
    enum class Deadline : uint8_t { None, Handshake, Connect, Head, Idle };
    void ArmTimer(Deadline what, int ms);
    void CancelTimer();

    void HandleLocalHandshake();
    void ConnectUpstream();
    void OnUpstreamConnected();
    void SendUpstreamConnect();
    void UpstreamReady();
    void StartTunnel();
    void StartAnswerPath();
    void Fail(Failure f);
    void CloseAfterReply();

    // Absolute-URI requests on a keep-alive connection.
    void HandleHttpRequest();
    // A parsed request waiting in HttpHold for earlier answers: may it go now, and sending it.
    bool HeldMayGo() const;
    void ResumeHeld();
    // Opens a tunnel to the request's host in place of the open one.
    void SwitchHost();
    // No request or answer in progress: the idle limit runs.
    void NoteIdle();
    void ForwardRequest();
    void AfterRequestSent();
    void ForwardBody();
    // How many of in_'s first bytes belong to the request body; false for a broken chunked body.
    bool TakeBody(size_t& take);

    // Sends data on one socket, then runs next; a failure closes the session.
    void Send(bool to_upstream, std::string data, Step next);

    void Move(int dir);
    void WaitPump(int dir, bool readable);
    void ResetPump(CPump& p);
    bool IsUpstreamPhase() const;

    tcp::socket client_;
    tcp::socket upstream_;
    asio::steady_timer timer_;
    std::shared_ptr<const CRoute> route_;
    std::shared_ptr<CSessionSet> set_;
    CSession* prev_ = nullptr;  // links in set_, under its mutex
    CSession* next_ = nullptr;

    std::string in_;   // bytes from the client not yet handled
    std::string uin_;  // bytes from the upstream during its handshake
    std::string out_;  // a write in flight
    Target target_;
    Target upstreamTarget_;  // where the open upstream tunnel leads (absolute-URI mode)
    CChunkedTracker chunks_;
    CAnswerFramer answers_;  // absolute-URI mode: the answers still coming back
    uint64_t bodyLeft_ = 0;
    CPump pumps_[2];
    std::chrono::steady_clock::time_point upstreamStarted_;
    uint32_t upstreamGen_ = 0;  // bumps when the upstream socket is replaced
    Phase phase_ = Phase::Detect;
    Deadline deadline_ = Deadline::None;
    LocalProtocol local_ = LocalProtocol::Http;
    bool absolute_ = false;  // HTTP absolute-URI mode
    bool chunkedBody_ = false;
    bool headRequest_ = false;
    bool clientEof_ = false;
};

}  // namespace tarvel::engine
