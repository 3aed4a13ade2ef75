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
        Parse r = Parse::kBad;
        switch (phase_) {
        case Phase::kDetect:
            local_ = DetectLocal(uint8_t(in_[0]));
            phase_ = local_ == LocalProtocol::kSocks5 ? Phase::kSocks5Greeting
                     : local_ == LocalProtocol::kSocks4 ? Phase::kSocks4
                                                         : Phase::kHttpHead;
            if (phase_ == Phase::kHttpHead) return HandleHttpRequest();
            continue;
        case Phase::kSocks5Greeting: {
            bool no_auth = false;
            r = ParseSocks5Greeting(in_, used, no_auth);
            if (r == Parse::kNeedMore) return WaitClient();
            if (r == Parse::kBad) return Close();
            in_.erase(0, used);
            if (!no_auth) {
                phase_ = Phase::kFailing;
                return Send(false, std::string("\x05\xFF", 2), &CSession::CloseAfterReply);
            }
            phase_ = Phase::kSocks5Request;
            // The answer goes out at once; the request may already be here behind the greeting.
            return Send(false, std::string("\x05\x00", 2), &CSession::HandleLocalHandshake);
        }
        case Phase::kSocks5Request: {
            uint8_t code = 0;
            r = ParseSocks5Request(in_, used, target_, code);
            if (r == Parse::kNeedMore) return WaitClient();
            if (r == Parse::kBad) {
                if (code == 0) return Close();
                phase_ = Phase::kFailing;
                return Send(false, Socks5Reply(code), &CSession::CloseAfterReply);
            }
            in_.erase(0, used);
            return ConnectUpstream();
        }
        case Phase::kSocks4: {
            bool reject = false;
            r = ParseSocks4Request(in_, used, target_, reject);
            if (r == Parse::kNeedMore) return WaitClient();
            if (r == Parse::kBad) {
                if (!reject) return Close();
                phase_ = Phase::kFailing;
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
    if (r == Parse::kNeedMore) {
        // Every head has a deadline from its first byte (the first head: from the connection's start).
        if (absolute_ && deadline_ != Deadline::kHead) ArmTimer(Deadline::kHead, route_->handshakeTimeoutMs);
        return WaitClient();
    }
    if (r == Parse::kBad) {
        phase_ = Phase::kFailing;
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
