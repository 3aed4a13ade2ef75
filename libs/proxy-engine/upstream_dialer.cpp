// The connect to the upstream proxy (a non-blocking connect of our own) and its login: SOCKS5 with
// username and password, or HTTP CONNECT with Basic authorization. Once the tunnel stands, the
// local client is told in its own protocol, or the held absolute-URI request goes.
#include "session.h"

#include <sys/socket.h>

#include "session_io.h"

namespace tarvel::engine {

namespace {

// A proxy's handshake answers are a few bytes; an HTTP proxy's head rarely passes 1 KiB.
constexpr size_t kUpstreamReadChunk = 4096;

}  // namespace

using namespace sessionio;

void CSession::ConnectUpstream() {
    phase_ = Phase::kConnecting;
    if (!PickUpstream()) return Fail(Failure::kNoMember);
    upstreamStarted_ = std::chrono::steady_clock::now();
    uin_.clear();
    ArmTimer(Deadline::kConnect, route_->connectTimeoutMs);
    // A non-blocking connect of our own: Asio's connect operation adds a poll per connection.
    if (!OpenStream(upstream_, up_->upstream.protocol())) return Fail(Failure::kUpstreamUnreachable);
    Tune(upstream_, true);
    const int fd = upstream_.native_handle();
    int r;
    do {
        r = ::connect(fd, up_->upstream.data(), socklen_t(up_->upstream.size()));
    } while (r != 0 && errno == EINTR);
    if (r == 0) return OnUpstreamConnected();
    if (errno != EINPROGRESS) return Fail(Failure::kUpstreamUnreachable);
    upstream_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), gen = upstreamGen_](
                                                      const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted || gen != self->upstreamGen_ || self->phase_ == Phase::kClosed)
            return;
        int error = 0;
        socklen_t len = sizeof error;
        if (ec || ::getsockopt(self->upstream_.native_handle(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
            return self->Fail(Failure::kUpstreamUnreachable);
        self->OnUpstreamConnected();
    });
}

void CSession::OnUpstreamConnected() {
    const CRoute& r = *up_;
    if (r.httpUpstream) {
        phase_ = Phase::kUpHttp;
        return Send(true, HttpConnectRequest(target_, r.user, r.password), &CSession::WaitUpstream);
    }
    phase_ = Phase::kUpGreeting;
    Send(true, Socks5Greeting(!r.user.empty() || !r.password.empty()), &CSession::WaitUpstream);
}

void CSession::WaitUpstream() {
    // The proxy's short answers are received by the reactor itself: unlike a readiness wait, a
    // receive needs no re-registration of the socket for every answer.
    const size_t had = uin_.size();
    uin_.resize(had + kUpstreamReadChunk);
    upstream_.async_read_some(
        asio::buffer(uin_.data() + had, kUpstreamReadChunk),
        [self = shared_from_this(), gen = upstreamGen_, had](const boost::system::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted || gen != self->upstreamGen_ || self->phase_ == Phase::kClosed)
                return;
            self->uin_.resize(had + n);
            // Closed during its handshake: after our credentials that means it refused them.
            if (ec || n == 0) return self->Fail(self->phase_ == Phase::kUpAuth ? Failure::kUpstreamAuth : Failure::kUpstreamUnreachable);
            self->OnUpstreamBytes();
        });
}

void CSession::SendUpstreamConnect() {
    up_->stats->Handshake(ElapsedMs(upstreamStarted_));
    phase_ = Phase::kUpReply;
    Send(true, Socks5Connect(target_), &CSession::WaitUpstream);
}

void CSession::OnUpstreamBytes() {
    uint8_t value = 0;
    size_t used = 0;
    Parse r = Parse::kBad;
    switch (phase_) {
    case Phase::kUpGreeting:
        r = ParseTwoBytes(uin_, 5, value);
        if (r == Parse::kNeedMore) return WaitUpstream();
        if (r == Parse::kBad) return Fail(Failure::kUpstreamProtocol);
        uin_.erase(0, 2);
        if (value == 0x00) return SendUpstreamConnect();
        if (value == 0x02 && (!up_->user.empty() || !up_->password.empty())) {
            phase_ = Phase::kUpAuth;
            return Send(true, Socks5Auth(up_->user, up_->password), &CSession::WaitUpstream);
        }
        return Fail(value == 0xFF ? Failure::kUpstreamAuth : Failure::kUpstreamProtocol);
    case Phase::kUpAuth:
        r = ParseTwoBytes(uin_, 1, value);
        if (r == Parse::kNeedMore) return WaitUpstream();
        if (r == Parse::kBad) return Fail(Failure::kUpstreamProtocol);
        if (value != 0) return Fail(Failure::kUpstreamAuth);
        uin_.erase(0, 2);
        return SendUpstreamConnect();
    case Phase::kUpReply:
        r = ParseSocks5Reply(uin_, used, value);
        if (r == Parse::kNeedMore) return WaitUpstream();
        if (r == Parse::kBad) return Fail(Failure::kUpstreamProtocol);
        if (value != 0) return Fail(FailureFromSocks5(value));
        uin_.erase(0, used);
        return UpstreamReady();
    case Phase::kUpHttp: {
        int status = 0;
        r = ParseHttpResponseHead(uin_, used, status);
        if (r == Parse::kNeedMore) return WaitUpstream();
        if (r == Parse::kBad) return Fail(Failure::kUpstreamProtocol);
        if (status / 100 != 2) {
            // Some proxies answer a refused CONNECT login with 401 instead of 407.
            return Fail(status == 407 || status == 401 ? Failure::kUpstreamAuth
                        : status == 504 ? Failure::kTargetTimeout
                        : status == 403 ? Failure::kNotAllowed
                                        : Failure::kGeneral);
        }
        uin_.erase(0, used);
        return UpstreamReady();
    }
    default: return Close();
    }
}

void CSession::UpstreamReady() {
    CancelTimer();
    if (up_->httpUpstream) up_->stats->Handshake(ElapsedMs(upstreamStarted_));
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
    phase_ = Phase::kTunnel;
    switch (local_) {
    case LocalProtocol::kSocks5: to_client.insert(0, Socks5Reply(0)); break;
    case LocalProtocol::kSocks4: to_client.insert(0, Socks4Reply(true)); break;
    case LocalProtocol::kHttp: to_client.insert(0, "HTTP/1.1 200 Connection established\r\n\r\n"); break;
    }
    Send(false, std::move(to_client), &CSession::StartTunnel);
}

}  // namespace tarvel::engine
