// Absolute-URI requests on a keep-alive connection: each request goes through an upstream tunnel to
// its host; a request for another host waits until the answers of the earlier ones have passed,
// then the tunnel is replaced. Bodies are forwarded by their framing.
#include "session.h"

namespace tarvel::engine {

namespace {

// Absolute-URI requests forwarded to one host before their answers come back; more wait.
constexpr size_t kMaxPipelined = 32;
// A request body renews its deadline with every this many bytes.
constexpr uint64_t kBodyProgress = 16 * 1024;

}  // namespace

void CSession::BeginAbsoluteRequest(HttpRequestHead& head) {
    absolute_ = true;
    out_ = std::move(head.forwardHead);  // sent once the upstream is ready
    chunkedBody_ = head.body.kind == BodyFraming::Kind::kChunked;
    bodyLeft_ = head.body.kind == BodyFraming::Kind::kLength ? head.body.length : 0;
    chunks_ = CChunkedTracker{};
    headRequest_ = head.headRequest;

    if (!upstream_.is_open()) return SwitchHost();
    // The answers of earlier requests are still on their way back: a request for another host waits
    // until they have passed, so that none is cut short or taken for another's; a long pipeline to
    // the same host waits until it has shrunk. The client is not read meanwhile.
    phase_ = Phase::kHttpHold;
    if (HeldMayGo()) return ResumeHeld();
    NoteIdle();
    WatchHeldClient();
}

bool CSession::HeldMayGo() const {
    if (target_ == upstreamTarget_) return answers_.Outstanding() < kMaxPipelined;
    return answers_.Outstanding() == 0 && pumps_[1].pending == 0;
}

void CSession::ResumeHeld() {
    if (phase_ != Phase::kHttpHold || !HeldMayGo()) return;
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
    // A head in progress has its own deadline.
    if (!absolute_ || deadline_ == Deadline::kIdle || (phase_ == Phase::kHttpHead ? !in_.empty() : phase_ != Phase::kHttpHold))
        return;
    ArmTimer(Deadline::kIdle, QuietLimitMs(Deadline::kIdle));
}

void CSession::StartAnswerPath() {
    // Nothing can be waiting yet: the request has not left. Wait without a first try.
    WaitPump(1, true);
    ForwardRequest();
}

void CSession::ForwardRequest() {
    // The head and whatever body bytes are already here leave in one write.
    std::string data = std::move(out_);
    size_t take = 0;
    if (!TakeBody(take)) return RefuseBody(answers_.Outstanding());
    data.append(in_, 0, take);
    in_.erase(0, take);
    phase_ = Phase::kHttpBody;
    lastProgress_ = std::chrono::steady_clock::now();
    bodyCredit_ = 0;
    if (chunkedBody_ ? !chunks_.Done() : bodyLeft_ != 0) ArmTimer(Deadline::kBody, QuietLimitMs(Deadline::kBody));
    answers_.Expect(headRequest_);
    up_->stats->Moved(0, data.size());
    Send(true, std::move(data), &CSession::AfterRequestSent);
}

void CSession::AfterRequestSent() {
    bool body_done = chunkedBody_ ? chunks_.Done() : bodyLeft_ == 0;
    if (!body_done) {
        if (!in_.empty()) return ForwardBody();
        return WaitClient();
    }
    phase_ = Phase::kHttpHead;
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
    if (!TakeBody(take)) return RefuseBody(answers_.Outstanding() - 1);
    std::string data = in_.substr(0, take);
    in_.erase(0, take);
    bodyCredit_ += take;
    if (bodyCredit_ >= kBodyProgress || (chunkedBody_ ? chunks_.Done() : bodyLeft_ == 0)) {
        lastProgress_ = std::chrono::steady_clock::now();
        bodyCredit_ = 0;
    }
    up_->stats->Moved(0, data.size());
    Send(true, std::move(data), &CSession::AfterRequestSent);
}

void CSession::RefuseBody(size_t earlier) {
    if (earlier != 0 || !answers_.BetweenAnswers() || pumps_[1].pending) return Close();
    phase_ = Phase::kFailing;
    CancelTimer();
    ++upstreamGen_;
    boost::system::error_code ec;
    upstream_.close(ec);
    Send(false, HttpResponse(400, "Bad Request", "malformed request body"), &CSession::CloseAfterReply);
}

}  // namespace tarvel::engine
