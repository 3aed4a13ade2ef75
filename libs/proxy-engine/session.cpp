// A session's life: start, deadlines, reading the client, sending, failing and closing.
#include "session.h"

#include <sys/socket.h>

#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>

#include "session_io.h"

namespace tarvel::engine {

namespace {

constexpr size_t kReadChunk = 16 * 1024;
// What a refused client may still have sent is read up to this much, so that the refusal is not
// lost to a reset; a client that keeps sending beyond it is simply cut off.
constexpr size_t kDrainLimit = 64 * 1024;
// What a client may pipeline behind a held request before it is no longer read (nor watched; the
// idle limit still runs).
constexpr size_t kHoldReadLimit = 64 * 1024;

// Appends what the socket has (up to kReadChunk) to buf: >0 bytes read, 0 end of stream,
// -1 nothing there yet, -2 error.
ssize_t ReadInto(tcp::socket& s, std::string& buf) {
    char tmp[kReadChunk];
    for (;;) {
        ssize_t n = ::recv(s.native_handle(), tmp, sizeof tmp, 0);
        if (n > 0) buf.append(tmp, size_t(n));
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
    }
}

}  // namespace

using namespace sessionio;

size_t DrainUpTo(int fd, size_t limit) {
    char sink[16 * 1024];
    size_t drained = 0;
    ssize_t n;
    while (drained < limit && (n = ::recv(fd, sink, std::min(sizeof sink, limit - drained), 0)) > 0) drained += size_t(n);
    return drained;
}

CSession::CSession(tcp::socket client, std::string peerKey, std::shared_ptr<const CRoute> route,
                   std::shared_ptr<CSessionSet> set)
    : client_(std::move(client)),
      upstream_(client_.get_executor()),
      timer_(client_.get_executor()),
      route_(std::move(route)),
      up_(route_),
      set_(std::move(set)),
      peer_(std::move(peerKey)) {}

CSession::~CSession() {
    if (set_) set_->Remove(this);
    if (up_ != route_) up_->stats->Closed();
    for (CPump& p : pumps_) {
        ReleasePipe(p.pipe, false);
        delete[] p.buffer;
    }
}

void CSession::Start() {
    Tune(client_, false);
    ArmTimer(Deadline::kHandshake, route_->handshakeTimeoutMs);
    // Clients usually send their first bytes with the connection: read before waiting.
    OnClientBytes();
}

void CSession::Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    boost::system::error_code ec;
    // The wait holds the session: ended now, so the session goes with its sockets.
    if (timerWaiting_) timer_.cancel();
    timerWaiting_ = false;
    CountDelivered(true);
    client_.close(ec);
    upstream_.close(ec);
    for (CPump& p : pumps_) ResetPump(p);
    Release(in_);
    Release(uin_);
    Release(out_);
}

void CSession::ArmTimer(Deadline what, int ms) {
    deadline_ = what;
    deadlineAt_ = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(ms);
    WakeByDeadline();
}

void CSession::WakeByDeadline() {
    // Each change of the thread's earliest timer is a system call: a wait that wakes the session
    // in time already is kept.
    if (timerWaiting_ && timer_.expiry() <= deadlineAt_) return;
    timer_.expires_at(deadlineAt_);  // a wait set before ends as aborted
    timerWaiting_ = true;
    timer_.async_wait([self = shared_from_this(), gen = ++timerGen_](const boost::system::error_code& ec) {
        if (gen != self->timerGen_) return;  // replaced by a later wait
        self->timerWaiting_ = false;
        if (!ec) self->OnTimeout();
    });
}

void CSession::CancelTimer() {
    // The wait, if any, stays: it finds no deadline when it ends.
    deadline_ = Deadline::kNone;
}

int CSession::QuietLimitMs(Deadline what) const {
    const int limit = what == Deadline::kBody ? std::min(route_->handshakeTimeoutMs, route_->idleTimeoutMs)
                                                   : route_->idleTimeoutMs;
    return halfClosed_ ? std::min(limit, route_->halfcloseTimeoutMs) : limit;
}

void CSession::NoteHalfClose() {
    halfClosed_ = true;
    lastProgress_ = std::chrono::steady_clock::now();
    if (deadline_ == Deadline::kNone || deadline_ == Deadline::kIdle) ArmTimer(Deadline::kIdle, QuietLimitMs(Deadline::kIdle));
}

void CSession::OnTimeout() {
    if (phase_ == Phase::kClosed || phase_ == Phase::kFailing) return;
    if (deadline_ == Deadline::kNone) return;
    // Woken by a wait set for an earlier deadline: wait on for this one.
    if (asio::steady_timer::clock_type::now() < deadlineAt_) return WakeByDeadline();
    if (deadline_ == Deadline::kIdle || deadline_ == Deadline::kBody) {
        const int64_t quiet = ElapsedMs(lastProgress_);
        const int limit = QuietLimitMs(deadline_);
        if (quiet < limit) return ArmTimer(deadline_, int(limit - quiet));
        return Close();
    }
    if (IsUpstreamPhase()) Fail(Failure::kUpstreamTimeout);
    else Close();  // a client that never finished its handshake
}

bool CSession::IsUpstreamPhase() const {
    return phase_ == Phase::kConnecting || phase_ == Phase::kUpGreeting || phase_ == Phase::kUpAuth ||
           phase_ == Phase::kUpReply || phase_ == Phase::kUpHttp;
}

void CSession::WaitClient() {
    if (phase_ == Phase::kHttpHead && in_.empty()) {
        // An idle keep-alive connection waits without holding a buffer.
        client_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec == asio::error::operation_aborted || self->phase_ == Phase::kClosed) return;
            self->OnClientBytes();
        });
        return;
    }
    // In the middle of a handshake or a request the next bytes are received by the reactor
    // itself, which needs no re-registration of the socket per wait.
    const size_t had = in_.size();
    in_.resize(had + kReadChunk);
    client_.async_read_some(asio::buffer(in_.data() + had, kReadChunk),
                            [self = shared_from_this(), had](const boost::system::error_code& ec, size_t n) {
                                if (ec == asio::error::operation_aborted || self->phase_ == Phase::kClosed) return;
                                self->in_.resize(had + n);
                                if (ec == asio::error::eof) return self->OnClientEof();
                                if (ec) return self->Close();
                                self->OnClientData();
                            });
}

void CSession::OnClientBytes() {
    ssize_t n = ReadInto(client_, in_);
    if (n == -1) return WaitClient();
    if (n == -2) return Close();
    if (n == 0) return OnClientEof();
    OnClientData();
}

void CSession::OnClientData() {
    if (phase_ == Phase::kHttpHead) return HandleHttpRequest();
    if (phase_ == Phase::kHttpBody) return ForwardBody();
    HandleLocalHandshake();
}

void CSession::WatchHeldClient() {
    if (watchingHeld_ || clientEof_ || in_.size() >= kHoldReadLimit) return;
    watchingHeld_ = true;
    client_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->watchingHeld_ = false;
        // Resumed meanwhile: the request's own reads take over.
        if (ec == asio::error::operation_aborted || self->phase_ != Phase::kHttpHold) return;
        const ssize_t n = ReadInto(self->client_, self->in_);
        if (n == -2) return self->Close();
        if (n == 0) {
            self->clientEof_ = true;
            return self->NoteHalfClose();
        }
        self->WatchHeldClient();
    });
}

void CSession::OnClientEof() {
    // Between two absolute-URI requests the client may end its side; the answer to its last
    // request still flows back. Anywhere else an early end means the connection is over.
    if (phase_ == Phase::kHttpHead && in_.empty() && upstream_.is_open()) {
        ::shutdown(upstream_.native_handle(), SHUT_WR);
        // Seen already while a request was held: its limit runs since then.
        if (!clientEof_) {
            clientEof_ = true;
            NoteHalfClose();
        }
        return;
    }
    Close();
}

void CSession::Fail(Failure f) {
    if (phase_ == Phase::kClosed || phase_ == Phase::kFailing) return;
    if (RetryOnAnotherProxy(f)) return;
    phase_ = Phase::kFailing;
    up_->stats->UpstreamFailed(int(f) + 1);
    CancelTimer();
    ++upstreamGen_;
    boost::system::error_code ec;
    upstream_.close(ec);
    std::string answer;
    switch (local_) {
    case LocalProtocol::kSocks5: answer = Socks5Reply(Socks5Code(f)); break;
    case LocalProtocol::kSocks4: answer = Socks4Reply(false); break;
    case LocalProtocol::kHttp: answer = HttpFailureResponse(f); break;
    }
    Send(false, std::move(answer), &CSession::CloseAfterReply);
}

bool CSession::RetryOnAnotherProxy(Failure f) {
    // The client has heard nothing yet. Not after a time-out: it has waited long enough.
    const bool fastProxyFault = f == Failure::kUpstreamUnreachable || f == Failure::kUpstreamAuth ||
                                f == Failure::kUpstreamProtocol;
    if (retried_ || !fastProxyFault || up_ == route_ || !IsUpstreamPhase()) return false;
    if (!Pick(route_, target_, up_.get())) return false;
    retried_ = true;
    up_->stats->UpstreamFailed(int(f) + 1);  // counts towards leaving that proxy out
    avoid_ = up_.get();
    CancelTimer();
    ++upstreamGen_;
    boost::system::error_code ec;
    upstream_.close(ec);
    ConnectUpstream();
    avoid_ = nullptr;
    return true;
}

bool CSession::PickUpstream() {
    if (!route_->chooser) return true;  // a relay: its one proxy
    std::shared_ptr<const CRoute> picked = Pick(route_, target_, avoid_);
    if (picked == up_) return true;
    // A pool's proxy counts the connections it carries; the listener counts its own.
    if (up_ != route_) up_->stats->Closed();
    if (!picked) {
        up_ = route_;
        return false;
    }
    if (picked != route_) picked->stats->Opened();
    up_ = std::move(picked);
    return true;
}

void CSession::CloseAfterReply() {
    // Unread request bytes would turn the close into a reset that can destroy the answer.
    if (client_.is_open()) {
        int fd = client_.native_handle();
        ::shutdown(fd, SHUT_WR);
        DrainUpTo(fd, kDrainLimit);
    }
    Close();
}

void CSession::Send(bool toUpstream, std::string data, Step next) {
    tcp::socket& s = toUpstream ? upstream_ : client_;
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(s.native_handle(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (toUpstream && IsUpstreamPhase()) return Fail(Failure::kUpstreamUnreachable);
        return Close();
    }
    if (sent == data.size()) return (this->*next)();
    out_ = data.substr(sent);
    asio::async_write(s, asio::buffer(out_),
                      [self = shared_from_this(), next, toUpstream, gen = upstreamGen_](
                          const boost::system::error_code& ec, size_t) {
                          if (self->phase_ == Phase::kClosed || (toUpstream && gen != self->upstreamGen_)) return;
                          Release(self->out_);
                          if (ec) {
                              if (toUpstream && self->IsUpstreamPhase()) return self->Fail(Failure::kUpstreamUnreachable);
                              return self->Close();
                          }
                          (self.get()->*next)();
                      });
}

}  // namespace tarvel::engine
