// What the local client asks for, from its first bytes: a SOCKS5 greeting and request, a SOCKS4 or
// 4a request, or an HTTP proxy request head (a CONNECT tunnel or an absolute-URI request). A
// refusal gets the protocol's own answer before the connection closes.
#include "session.h"

#include "session_io.h"

namespace tarvel::engine {

using namespace sessionio;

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
    BeginAbsoluteRequest(head);
}

}  // namespace tarvel::engine
