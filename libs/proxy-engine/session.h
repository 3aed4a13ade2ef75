// One local connection: detects its protocol, opens a tunnel through the upstream proxy and moves
// bytes both ways until both sides are done. Every handler of a session runs on the one engine
// thread that owns its sockets, so a session needs no locks of its own.
//
// Its work is split by role, one file each:
//   session.cpp             life, deadlines, reading the client, sending, failing
//   local_handshake.cpp     what the local client asks for: SOCKS5, SOCKS4/4a, HTTP CONNECT or an
//                           absolute-URI request
//   upstream_dialer.cpp     the connect to the upstream proxy and its SOCKS5 or HTTP CONNECT login
//   absolute_forwarder.cpp  absolute-URI requests on a keep-alive connection
//   pump.cpp                moving the bytes of an open tunnel (splice, or copy through a buffer)
#pragma once

#include <utility>  // before Asio (Boost 1.74 under C++20)

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "pools.h"
#include "protocol.h"
#include "route.h"
#include "session_set.h"

namespace tarvel::engine {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Reads and drops what a non-blocking socket has received, up to limit bytes; returns how many.
size_t DrainUpTo(int fd, size_t limit);

class CSession : public std::enable_shared_from_this<CSession> {
public:
    // peerKey: PeerKey of the client's address, for set's per-peer count.
    CSession(tcp::socket client, std::string peerKey, std::shared_ptr<const CRoute> route,
             std::shared_ptr<CSessionSet> set);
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
        kDetect, kSocks5Greeting, kSocks5Request, kSocks4, kHttpHead, kHttpBody, kHttpHold,
        kConnecting, kUpGreeting, kUpAuth, kUpReply, kUpHttp, kTunnel, kFailing, kClosed
    };
    using Step = void (CSession::*)();
    // What the session's one timer is waiting for. kIdle and kBody are measured from lastProgress_:
    // their timer is set once and, when it fires early because bytes moved meanwhile, set again
    // for the rest, so moving bytes costs no timer call. Likewise a deadline later than the wait
    // already set (a connect or tunnel after the handshake) leaves that wait alone: it wakes the
    // session early once, and the session waits on for the rest.
    enum class Deadline : uint8_t { kNone, kHandshake, kConnect, kHead, kIdle, kBody };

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

    // ---- session.cpp ----
    void WaitClient();
    void OnClientBytes();  // reads what is there, then handles it
    void OnClientData();   // handles what in_ holds
    void OnClientEof();
    void OnTimeout();
    void ArmTimer(Deadline what, int ms);
    // Makes the timer wake the session by deadlineAt_ (moves a later wait earlier; a wait set
    // already for no later than that stays).
    void WakeByDeadline();
    // The quiet time after which an open upstream connection closes: idle_timeout_ms, or
    // halfclose_timeout_ms once one side has ended its stream.
    int QuietLimitMs(Deadline what) const;
    // One side has ended its stream: the other has the half-close limit from now.
    void NoteHalfClose();
    void CancelTimer();
    bool IsUpstreamPhase() const;
    // Sends data on one socket, then runs next; a failure closes the session.
    void Send(bool toUpstream, std::string data, Step next);
    void Fail(Failure f);
    void CloseAfterReply();
    // Sets up_ to the route of a dial to target_ (not avoid_); false when no proxy can take it.
    bool PickUpstream();
    // A pool's proxy failed the tunnel at once: the dial goes to another proxy of the pool when
    // one is up, and true. Once per connection.
    bool RetryOnAnotherProxy(Failure f);

    // ---- local_handshake.cpp ----
    void HandleLocalHandshake();
    // The head of an HTTP proxy request: a CONNECT tunnel, or an absolute-URI request to forward.
    void HandleHttpRequest();

    // ---- upstream_dialer.cpp ----
    void ConnectUpstream();
    void OnUpstreamConnected();
    void WaitUpstream();
    void OnUpstreamBytes();
    void SendUpstreamConnect();
    // The upstream tunnel is open: the local client hears so, or the held request goes.
    void UpstreamReady();

    // ---- absolute_forwarder.cpp ----
    // An absolute-URI request whose head was just read.
    void BeginAbsoluteRequest(HttpRequestHead& head);
    // A parsed request waiting in HttpHold for earlier answers: may it go now, and sending it.
    bool HeldMayGo() const;
    void ResumeHeld();
    // Opens a tunnel to the request's host in place of the open one.
    void SwitchHost();
    // Between request heads (or with one held): the idle limit runs.
    void NoteIdle();
    // A held request is not read on, but its client is watched: a reset ends the session, an end
    // of stream starts the half-close limit. Bytes it pipelines meanwhile are kept, up to a bound.
    void WatchHeldClient();
    void StartAnswerPath();
    void ForwardRequest();
    void AfterRequestSent();
    void ForwardBody();
    // How many of in_'s first bytes belong to the request body; false for a broken chunked body.
    bool TakeBody(size_t& take);
    // The request's body is malformed: a 400 when nothing of an answer has reached the client
    // since earlier requests were answered (earlier: their count), then the end.
    void RefuseBody(size_t earlier);

    // ---- pump.cpp ----
    void StartTunnel();
    // Move, closing the session when it throws.
    void Pump(int dir);
    void Move(int dir);
    void WaitPump(int dir, bool readable);
    void ResetPump(CPump& p);
    // Adds to the figures the bytes written to the client that have left our send queue since the
    // last count: bytes still queued have not reached the local program (it may never read them).
    // closing: the last count, before the client socket closes. Called when the tunnel waits and
    // when the listener's state is read (the kernel sends queued bytes without waking us).
    void CountDelivered(bool closing = false);

    tcp::socket client_;
    tcp::socket upstream_;
    asio::steady_timer timer_;
    std::shared_ptr<const CRoute> route_;  // the listener's, when this session was accepted
    std::shared_ptr<const CRoute> up_;     // the route of the last upstream dial (route_ before one)
    const CRoute* avoid_ = nullptr;        // a pool's proxy that failed this connection's dial
    std::shared_ptr<CSessionSet> set_;
    CSession* prev_ = nullptr;  // links in set_, under its mutex
    CSession* next_ = nullptr;
    std::string peer_;  // PeerKey of the client's address, for set_'s per-peer count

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
    std::chrono::steady_clock::time_point lastProgress_;  // the last byte moved (kIdle, kBody)
    uint64_t bodyCredit_ = 0;  // body bytes since lastProgress_ last moved for the body
    uint64_t downWritten_ = 0;  // tunnel bytes written to the client
    uint64_t downCounted_ = 0;  // of those, the ones the figures count (CountDelivered)
    std::chrono::steady_clock::time_point deadlineAt_;  // when deadline_ falls
    uint32_t upstreamGen_ = 0;  // bumps when the upstream socket is replaced
    uint32_t timerGen_ = 0;     // bumps with each wait set on timer_; a replaced wait's end is ignored
    Phase phase_ = Phase::kDetect;
    Deadline deadline_ = Deadline::kNone;
    LocalProtocol local_ = LocalProtocol::kHttp;
    bool absolute_ = false;  // HTTP absolute-URI mode
    bool chunkedBody_ = false;
    bool headRequest_ = false;
    bool clientEof_ = false;
    bool halfClosed_ = false;  // one side has ended its stream
    bool timerWaiting_ = false;  // a wait on timer_ is set and has not ended
    bool watchingHeld_ = false;
    bool retried_ = false;  // a failed dial went to another proxy of the pool
};

}  // namespace tarvel::engine
