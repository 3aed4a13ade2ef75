#include "session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <vector>

namespace tarvel::engine {

namespace {

// How much one turn of a pump may move before it lets the thread's other sessions run.
constexpr size_t kTurnBudget = 1024 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// A proxy's handshake answers are a few bytes; an HTTP proxy's head rarely passes 1 KiB.
constexpr size_t kUpstreamReadChunk = 4096;
// Absolute-URI requests forwarded to one host before their answers come back; more wait.
constexpr size_t kMaxPipelined = 32;
// What a refused client may still have sent is read up to this much, so that the refusal is not
// lost to a reset; a client that keeps sending beyond it is simply cut off.
constexpr size_t kDrainLimit = 64 * 1024;

// Non-blocking for our own receive and splice calls; TCP_NODELAY so that a forwarded request or
// answer leaves at once. A connection accepted by the engine has it from its listening socket.
void Tune(tcp::socket& s, bool nodelay) {
    boost::system::error_code ec;
    if (nodelay) s.set_option(tcp::no_delay(true), ec);
    // Each call is a system call even when the descriptor is non-blocking already.
    if (!s.native_non_blocking()) s.native_non_blocking(true, ec);
}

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

void Release(std::string& s) { std::string().swap(s); }

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

size_t DrainUpTo(int fd, size_t limit) {
    char sink[16 * 1024];
    size_t drained = 0;
    ssize_t n;
    while (drained < limit && (n = ::recv(fd, sink, std::min(sizeof sink, limit - drained), 0)) > 0) drained += size_t(n);
    return drained;
}

// ---- session set ----

bool CSessionSet::Add(CSession* s) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    s->next_ = head_;
    if (head_) head_->prev_ = s;
    head_ = s;
    stats.Opened();
    return true;
}

void CSessionSet::Remove(CSession* s) {
    std::lock_guard lock(mutex_);
    if (s->prev_) s->prev_->next_ = s->next_;
    else if (head_ == s) head_ = s->next_;
    else return;  // never added
    if (s->next_) s->next_->prev_ = s->prev_;
    s->prev_ = s->next_ = nullptr;
    stats.Closed();
}

void CSessionSet::CloseAll() {
    std::vector<std::shared_ptr<CSession>> open;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (CSession* s = head_; s; s = s->next_) {
            // A session whose last owner is going away is already closing itself.
            if (auto self = s->weak_from_this().lock()) open.push_back(std::move(self));
        }
    }
    // Outside the lock: dropping the last reference runs a destructor that takes it.
    for (auto& self : open) asio::post(self->Executor(), [self] { self->Close(); });
}

// ---- session ----

CSession::CSession(tcp::socket client, std::shared_ptr<const CRoute> route, std::shared_ptr<CSessionSet> set)
    : client_(std::move(client)),
      upstream_(client_.get_executor()),
      timer_(client_.get_executor()),
      route_(std::move(route)),
      set_(std::move(set)) {}

CSession::~CSession() {
    if (set_) set_->Remove(this);
    for (CPump& p : pumps_) {
        ReleasePipe(p.pipe, false);
        delete[] p.buffer;
    }
}

void CSession::Start() {
    Tune(client_, false);
    ArmTimer(Deadline::Handshake, route_->handshakeTimeoutMs);
    // Clients usually send their first bytes with the connection: read before waiting.
    OnClientBytes();
}

void CSession::Close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    boost::system::error_code ec;
    timer_.cancel();
    client_.close(ec);
    upstream_.close(ec);
    for (CPump& p : pumps_) ResetPump(p);
    Release(in_);
    Release(uin_);
    Release(out_);
}

void CSession::ResetPump(CPump& p) {
    ReleasePipe(p.pipe, p.pending == 0);
    ReleaseBuffer(p.buffer);
    p = CPump{};
}

void CSession::ArmTimer(Deadline what, int ms) {
    deadline_ = what;
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->OnTimeout();
    });
}

void CSession::CancelTimer() {
    deadline_ = Deadline::None;
    timer_.cancel();
}

void CSession::OnTimeout() {
    if (phase_ == Phase::Closed || phase_ == Phase::Failing) return;
    // A wait that expired just as it was replaced or cancelled still runs its handler.
    if (deadline_ == Deadline::None || timer_.expiry() > asio::steady_timer::clock_type::now()) return;
    if (IsUpstreamPhase()) Fail(Failure::UpstreamTimeout);
    else Close();  // a client that never finished its handshake
}

bool CSession::IsUpstreamPhase() const {
    return phase_ == Phase::Connecting || phase_ == Phase::UpGreeting || phase_ == Phase::UpAuth ||
           phase_ == Phase::UpReply || phase_ == Phase::UpHttp;
}

// ---- reading ----

void CSession::WaitClient() {
    if (phase_ == Phase::HttpHead && in_.empty()) {
        // An idle keep-alive connection waits without holding a buffer.
        client_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec == asio::error::operation_aborted || self->phase_ == Phase::Closed) return;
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
                                if (ec == asio::error::operation_aborted || self->phase_ == Phase::Closed) return;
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
    if (phase_ == Phase::HttpHead) return HandleHttpRequest();
    if (phase_ == Phase::HttpBody) return ForwardBody();
    HandleLocalHandshake();
}

void CSession::OnClientEof() {
    // Between two absolute-URI requests the client may end its side; the answer to its last
    // request still flows back. Anywhere else an early end means the connection is over.
    if (phase_ == Phase::HttpHead && in_.empty() && upstream_.is_open()) {
        clientEof_ = true;
        ::shutdown(upstream_.native_handle(), SHUT_WR);
        return;
    }
    Close();
}

void CSession::WaitUpstream() {
    // The proxy's short answers are received by the reactor itself: unlike a readiness wait, a
    // receive needs no re-registration of the socket for every answer.
    const size_t had = uin_.size();
    uin_.resize(had + kUpstreamReadChunk);
    upstream_.async_read_some(
        asio::buffer(uin_.data() + had, kUpstreamReadChunk),
        [self = shared_from_this(), gen = upstreamGen_, had](const boost::system::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted || gen != self->upstreamGen_ || self->phase_ == Phase::Closed)
                return;
            self->uin_.resize(had + n);
            // Closed during its handshake: after our credentials that means it refused them.
            if (ec || n == 0) return self->Fail(self->phase_ == Phase::UpAuth ? Failure::UpstreamAuth : Failure::UpstreamUnreachable);
            self->OnUpstreamBytes();
        });
}

// ---- local handshake ----

void CSession::HandleLocalHandshake() {
    for (;;) {
        if (in_.empty()) return WaitClient();
        size_t used = 0;
        Parse r = Parse::Bad;
        switch (phase_) {
        case Phase::Detect:
            local_ = DetectLocal(uint8_t(in_[0]));
            phase_ = local_ == LocalProtocol::Socks5 ? Phase::Socks5Greeting
                     : local_ == LocalProtocol::Socks4 ? Phase::Socks4
                                                         : Phase::HttpHead;
            if (phase_ == Phase::HttpHead) return HandleHttpRequest();
            continue;
        case Phase::Socks5Greeting: {
            bool no_auth = false;
            r = ParseSocks5Greeting(in_, used, no_auth);
            if (r == Parse::NeedMore) return WaitClient();
            if (r == Parse::Bad) return Close();
            in_.erase(0, used);
            if (!no_auth) {
                phase_ = Phase::Failing;
                return Send(false, std::string("\x05\xFF", 2), &CSession::CloseAfterReply);
            }
            phase_ = Phase::Socks5Request;
            // The answer goes out at once; the request may already be here behind the greeting.
            return Send(false, std::string("\x05\x00", 2), &CSession::HandleLocalHandshake);
        }
        case Phase::Socks5Request: {
            uint8_t code = 0;
            r = ParseSocks5Request(in_, used, target_, code);
            if (r == Parse::NeedMore) return WaitClient();
            if (r == Parse::Bad) {
                if (code == 0) return Close();
                phase_ = Phase::Failing;
                return Send(false, Socks5Reply(code), &CSession::CloseAfterReply);
            }
            in_.erase(0, used);
            return ConnectUpstream();
        }
        case Phase::Socks4: {
            bool reject = false;
            r = ParseSocks4Request(in_, used, target_, reject);
            if (r == Parse::NeedMore) return WaitClient();
            if (r == Parse::Bad) {
                if (!reject) return Close();
                phase_ = Phase::Failing;
                return Send(false, Socks4Reply(false), &CSession::CloseAfterReply);
            }
            in_.erase(0, used);
            return ConnectUpstream();
        }
        default: return Close();
        }
    }
}

// ---- HTTP proxy requests ----

void CSession::HandleHttpRequest() {
    if (in_.empty()) {
        Release(in_);  // an idle keep-alive connection keeps no buffer
        NoteIdle();
        return WaitClient();
    }
    HttpRequestHead head;
    size_t used = 0;
    int status = 400;
    Parse r = ParseHttpRequestHead(in_, used, head, status);
    if (r == Parse::NeedMore) {
        // Every head has a deadline from its first byte (the first head: from the connection's start).
        if (absolute_ && deadline_ != Deadline::Head) ArmTimer(Deadline::Head, route_->handshakeTimeoutMs);
        return WaitClient();
    }
    if (r == Parse::Bad) {
        phase_ = Phase::Failing;
        const char* reason = status == 431 ? "Request Header Fields Too Large"
                             : status == 501 ? "Not Implemented"
                             : status == 505 ? "HTTP Version Not Supported"
                                             : "Bad Request";
        return Send(false, HttpResponse(status, reason, "malformed proxy request"), &CSession::CloseAfterReply);
    }
    in_.erase(0, used);
    CancelTimer();
    target_ = std::move(head.target);
    if (head.connect) {
        if (absolute_) return Close();  // a tunnel after plain requests: not on this connection
        return ConnectUpstream();
    }
    absolute_ = true;
    out_ = std::move(head.forwardHead);  // sent once the upstream is ready
    chunkedBody_ = head.body.kind == BodyFraming::Kind::Chunked;
    bodyLeft_ = head.body.kind == BodyFraming::Kind::Length ? head.body.length : 0;
    chunks_ = CChunkedTracker{};
    headRequest_ = head.headRequest;

    if (!upstream_.is_open()) return SwitchHost();
    // The answers of earlier requests are still on their way back: a request for another host waits
    // until they have passed, so that none is cut short or taken for another's; a long pipeline to
    // the same host waits until it has shrunk. The client is not read meanwhile.
    phase_ = Phase::HttpHold;
    if (HeldMayGo()) ResumeHeld();
}

bool CSession::HeldMayGo() const {
    if (target_ == upstreamTarget_) return answers_.Outstanding() < kMaxPipelined;
    return answers_.Outstanding() == 0 && pumps_[1].pending == 0;
}

void CSession::ResumeHeld() {
    if (phase_ != Phase::HttpHold || !HeldMayGo()) return;
    if (target_ == upstreamTarget_ && upstream_.is_open()) return ForwardRequest();
    SwitchHost();
}

void CSession::SwitchHost() {
    if (upstream_.is_open()) {
        ++upstreamGen_;
        boost::system::error_code ec;
        upstream_.close(ec);
        ResetPump(pumps_[1]);
    }
    ConnectUpstream();
}

void CSession::NoteIdle() {
    if (!absolute_ || phase_ != Phase::HttpHead || deadline_ == Deadline::Idle || !in_.empty() ||
        answers_.Outstanding() || pumps_[1].pending)
        return;
    ArmTimer(Deadline::Idle, route_->idleTimeoutMs);
}

void CSession::ForwardRequest() {
    // The head and whatever body bytes are already here leave in one write.
    std::string data = std::move(out_);
    size_t take = 0;
    if (!TakeBody(take)) return Close();
    data.append(in_, 0, take);
    in_.erase(0, take);
    phase_ = Phase::HttpBody;
    answers_.Expect(headRequest_);
    set_->stats.Moved(0, data.size());
    Send(true, std::move(data), &CSession::AfterRequestSent);
}

void CSession::AfterRequestSent() {
    bool body_done = chunkedBody_ ? chunks_.Done() : bodyLeft_ == 0;
    if (!body_done) {
        if (!in_.empty()) return ForwardBody();
        return WaitClient();
    }
    phase_ = Phase::HttpHead;
    HandleHttpRequest();
}

bool CSession::TakeBody(size_t& take) {
    if (chunkedBody_) {
        take = chunks_.Feed(in_);
        return !chunks_.Failed();
    }
    take = size_t(std::min<uint64_t>(bodyLeft_, in_.size()));
    bodyLeft_ -= take;
    return true;
}

void CSession::ForwardBody() {
    size_t take = 0;
    if (!TakeBody(take)) return Close();
    std::string data = in_.substr(0, take);
    in_.erase(0, take);
    set_->stats.Moved(0, data.size());
    Send(true, std::move(data), &CSession::AfterRequestSent);
}

// ---- upstream ----

void CSession::ConnectUpstream() {
    phase_ = Phase::Connecting;
    upstreamStarted_ = std::chrono::steady_clock::now();
    uin_.clear();
    ArmTimer(Deadline::Connect, route_->connectTimeoutMs);
    // A non-blocking connect of our own: Asio's connect operation adds a poll per connection.
    boost::system::error_code ec;
    upstream_.open(route_->upstream.protocol(), ec);
    if (ec) return Fail(Failure::UpstreamUnreachable);
    Tune(upstream_, true);
    const int fd = upstream_.native_handle();
    int r;
    do {
        r = ::connect(fd, route_->upstream.data(), socklen_t(route_->upstream.size()));
    } while (r != 0 && errno == EINTR);
    if (r == 0) return OnUpstreamConnected();
    if (errno != EINPROGRESS) return Fail(Failure::UpstreamUnreachable);
    upstream_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), gen = upstreamGen_](
                                                      const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted || gen != self->upstreamGen_ || self->phase_ == Phase::Closed)
            return;
        int error = 0;
        socklen_t len = sizeof error;
        if (ec || ::getsockopt(self->upstream_.native_handle(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
            return self->Fail(Failure::UpstreamUnreachable);
        self->OnUpstreamConnected();
    });
}

void CSession::OnUpstreamConnected() {
    const CRoute& r = *route_;
    if (r.httpUpstream) {
        phase_ = Phase::UpHttp;
        return Send(true, HttpConnectRequest(target_, r.user, r.password), &CSession::WaitUpstream);
    }
    phase_ = Phase::UpGreeting;
    Send(true, Socks5Greeting(!r.user.empty() || !r.password.empty()), &CSession::WaitUpstream);
}

void CSession::SendUpstreamConnect() {
    set_->stats.Handshake(ElapsedMs(upstreamStarted_));
    phase_ = Phase::UpReply;
    Send(true, Socks5Connect(target_), &CSession::WaitUpstream);
}

void CSession::OnUpstreamBytes() {
    uint8_t value = 0;
    size_t used = 0;
    Parse r = Parse::Bad;
    switch (phase_) {
    case Phase::UpGreeting:
        r = ParseTwoBytes(uin_, 5, value);
        if (r == Parse::NeedMore) return WaitUpstream();
        if (r == Parse::Bad) return Fail(Failure::UpstreamProtocol);
        uin_.erase(0, 2);
        if (value == 0x00) return SendUpstreamConnect();
        if (value == 0x02 && (!route_->user.empty() || !route_->password.empty())) {
            phase_ = Phase::UpAuth;
            return Send(true, Socks5Auth(route_->user, route_->password), &CSession::WaitUpstream);
        }
        return Fail(value == 0xFF ? Failure::UpstreamAuth : Failure::UpstreamProtocol);
    case Phase::UpAuth:
        r = ParseTwoBytes(uin_, 1, value);
        if (r == Parse::NeedMore) return WaitUpstream();
        if (r == Parse::Bad) return Fail(Failure::UpstreamProtocol);
        if (value != 0) return Fail(Failure::UpstreamAuth);
        uin_.erase(0, 2);
        return SendUpstreamConnect();
    case Phase::UpReply:
        r = ParseSocks5Reply(uin_, used, value);
        if (r == Parse::NeedMore) return WaitUpstream();
        if (r == Parse::Bad) return Fail(Failure::UpstreamProtocol);
        if (value != 0) return Fail(FailureFromSocks5(value));
        uin_.erase(0, used);
        return UpstreamReady();
    case Phase::UpHttp: {
        int status = 0;
        r = ParseHttpResponseHead(uin_, used, status);
        if (r == Parse::NeedMore) return WaitUpstream();
        if (r == Parse::Bad) return Fail(Failure::UpstreamProtocol);
        if (status / 100 != 2) {
            // Some proxies answer a refused CONNECT login with 401 instead of 407.
            return Fail(status == 407 || status == 401 ? Failure::UpstreamAuth
                        : status == 504 ? Failure::TargetTimeout
                        : status == 403 ? Failure::NotAllowed
                                        : Failure::General);
        }
        uin_.erase(0, used);
        return UpstreamReady();
    }
    default: return Close();
    }
}

void CSession::UpstreamReady() {
    CancelTimer();
    if (route_->httpUpstream) set_->stats.Handshake(ElapsedMs(upstreamStarted_));
    upstreamTarget_ = target_;
    // Bytes the target sent right behind the proxy's answer go to the client first.
    std::string to_client = std::move(uin_);
    Release(uin_);
    if (absolute_) {
        pumps_[1] = CPump{};
        answers_ = CAnswerFramer{};
        // Bytes before any request cannot be an answer to it.
        if (!to_client.empty()) return Close();
        return StartAnswerPath();
    }
    phase_ = Phase::Tunnel;
    switch (local_) {
    case LocalProtocol::Socks5: to_client.insert(0, Socks5Reply(0)); break;
    case LocalProtocol::Socks4: to_client.insert(0, Socks4Reply(true)); break;
    case LocalProtocol::Http: to_client.insert(0, "HTTP/1.1 200 Connection established\r\n\r\n"); break;
    }
    Send(false, std::move(to_client), &CSession::StartTunnel);
}

void CSession::StartAnswerPath() {
    // Nothing can be waiting yet: the request has not left. Wait without a first try.
    WaitPump(1, true);
    ForwardRequest();
}

void CSession::StartTunnel() {
    if (!in_.empty()) {
        // Bytes the client sent behind its request (a TLS hello, say) go first.
        std::string early = std::move(in_);
        Release(in_);
        set_->stats.Moved(0, early.size());
        return Send(true, std::move(early), &CSession::StartTunnel);
    }
    Release(in_);
    // Both sides were just drained or have not spoken since the tunnel's answer: a first splice
    // would almost always find nothing. Registering the waits reports data that is there already.
    WaitPump(0, true);
    WaitPump(1, true);
}

void CSession::Fail(Failure f) {
    if (phase_ == Phase::Closed || phase_ == Phase::Failing) return;
    phase_ = Phase::Failing;
    set_->stats.UpstreamFailed(int(f) + 1);
    CancelTimer();
    ++upstreamGen_;
    boost::system::error_code ec;
    upstream_.close(ec);
    std::string answer;
    switch (local_) {
    case LocalProtocol::Socks5: answer = Socks5Reply(Socks5Code(f)); break;
    case LocalProtocol::Socks4: answer = Socks4Reply(false); break;
    case LocalProtocol::Http: answer = HttpFailureResponse(f); break;
    }
    Send(false, std::move(answer), &CSession::CloseAfterReply);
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

void CSession::Send(bool to_upstream, std::string data, Step next) {
    tcp::socket& s = to_upstream ? upstream_ : client_;
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(s.native_handle(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (to_upstream && IsUpstreamPhase()) return Fail(Failure::UpstreamUnreachable);
        return Close();
    }
    if (sent == data.size()) return (this->*next)();
    out_ = data.substr(sent);
    asio::async_write(s, asio::buffer(out_),
                      [self = shared_from_this(), next, to_upstream, gen = upstreamGen_](
                          const boost::system::error_code& ec, size_t) {
                          if (self->phase_ == Phase::Closed || (to_upstream && gen != self->upstreamGen_)) return;
                          Release(self->out_);
                          if (ec) {
                              if (to_upstream && self->IsUpstreamPhase()) return self->Fail(Failure::UpstreamUnreachable);
                              return self->Close();
                          }
                          (self.get()->*next)();
                      });
}

// ---- tunnel ----

void CSession::WaitPump(int dir, bool readable) {
    tcp::socket& s = (dir == 0) == readable ? client_ : upstream_;
    s.async_wait(readable ? tcp::socket::wait_read : tcp::socket::wait_write,
                 [self = shared_from_this(), dir, gen = upstreamGen_](const boost::system::error_code& ec) {
                     if (ec == asio::error::operation_aborted || gen != self->upstreamGen_ ||
                         self->phase_ == Phase::Closed)
                         return;
                     self->Move(dir);
                 });
}

void CSession::Move(int dir) {
    CPump& p = pumps_[dir];
    const int in = dir == 0 ? client_.native_handle() : upstream_.native_handle();
    const int out = dir == 0 ? upstream_.native_handle() : client_.native_handle();
    size_t moved = 0;
    for (;;) {
        if (p.pending) {
            ssize_t n = p.copy ? ::send(out, p.buffer + p.offset, p.pending, MSG_NOSIGNAL)
                               : ::splice(p.pipe.r, nullptr, out, nullptr, p.pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                set_->stats.Moved(dir, uint64_t(n));
                p.pending -= size_t(n);
                p.offset += uint32_t(n);
                moved += size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitPump(dir, false);
            return Close();
        }
        if (dir == 1 && absolute_ && !p.eof) {
            if (phase_ == Phase::HttpHold && HeldMayGo()) {
                const uint32_t gen = upstreamGen_;
                ResumeHeld();
                if (gen != upstreamGen_ || phase_ == Phase::Closed) return;
            }
            if (!answers_.Outstanding()) NoteIdle();
        }
        if (p.eof) {
            ResetPump(p);
            p.eof = p.done = true;
            if (absolute_) {
                // The origin ended its connection once its last answer was complete: a request for
                // another host may still go; anything else ends our connection too.
                const size_t open = answers_.Outstanding() - (answers_.Opaque() == UINT64_MAX ? 1 : 0);
                if (open == 0 && phase_ == Phase::HttpHold && !clientEof_) return SwitchHost();
                return Close();
            }
            if (clientEof_) return Close();
            ::shutdown(out, SHUT_WR);
            if (pumps_[0].done && pumps_[1].done) Close();
            return;
        }
        if (moved >= kTurnBudget) {
            asio::post(client_.get_executor(), [self = shared_from_this(), dir, gen = upstreamGen_] {
                if (gen == self->upstreamGen_ && self->phase_ != Phase::Closed) self->Move(dir);
            });
            return;
        }
        size_t want = kPipeSize;
        const bool framed = dir == 1 && absolute_;
        if (framed) {
            // Answer heads and chunked bodies are read through the buffer to be looked at; bodies of
            // known length pass unseen, but never beyond their end.
            const uint64_t opaque = answers_.Opaque();
            p.copy = p.noSplice || opaque == 0;
            if (opaque && opaque < want) want = size_t(opaque);
        }
        if (!p.copy && !p.pipe.Open() && !AcquirePipe(p.pipe)) p.copy = true;
        if (p.copy && !p.buffer) p.buffer = AcquireBuffer();
        ssize_t n = p.copy ? ::recv(in, p.buffer, std::min(want, kCopyBufferSize), 0)
                           : ::splice(in, nullptr, p.pipe.w, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            if (framed) {
                if (answers_.Opaque()) answers_.Skip(uint64_t(n));
                else if (!answers_.Feed(std::string_view(p.buffer, size_t(n)))) return Close();
            }
            p.pending = size_t(n);
            p.offset = 0;
            continue;
        }
        if (n == 0) {
            p.eof = true;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Drained: the pipe or buffer goes back to the pool while this side is quiet.
            ReleasePipe(p.pipe, true);
            ReleaseBuffer(p.buffer);
            return WaitPump(dir, true);
        }
        if (errno == EINVAL && !p.copy) {  // this socket cannot splice: copy through a buffer
            ReleasePipe(p.pipe, true);
            p.copy = p.noSplice = true;
            continue;
        }
        return Close();
    }
}

}  // namespace tarvel::engine
