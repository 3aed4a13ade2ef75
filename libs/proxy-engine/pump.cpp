// The bytes of an open tunnel, each direction on its own: spliced through a pipe where both ends
// are TCP sockets, copied through a buffer where a socket refuses splice or where the answers of
// absolute-URI requests must be looked at. Pipes and buffers are borrowed only while bytes move.
#include "session.h"

#include <boost/asio/post.hpp>

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

#include "pump_faults.h"
#include "session_io.h"

namespace tarvel::engine {

namespace {

// How much one turn of a pump may move before it lets the thread's other sessions run.
constexpr size_t kTurnBudget = 1024 * 1024;
// When the upstream has sent less than this in one turn and the relay is about to wait for more,
// the bytes were likely a piece of a message (an answer head) and are acknowledged at once.
constexpr size_t kAckAtOnceBelow = 16 * 1024;

}  // namespace

using namespace sessionio;

void CSession::StartTunnel() {
    if (!in_.empty()) {
        // Bytes the client sent behind its request (a TLS hello, say) go first.
        std::string early = std::move(in_);
        Release(in_);
        up_->stats->Moved(0, early.size());
        return Send(true, std::move(early), &CSession::StartTunnel);
    }
    Release(in_);
    lastProgress_ = std::chrono::steady_clock::now();
    ArmTimer(Deadline::kIdle, QuietLimitMs(Deadline::kIdle));
    // Both sides were just drained or have not spoken since the tunnel's answer: a first splice
    // would almost always find nothing. Registering the waits reports data that is there already.
    WaitPump(0, true);
    WaitPump(1, true);
}

void CSession::CountDelivered(bool closing) {
    if (downWritten_ == downCounted_ || !client_.is_open()) return;
    const int fd = client_.native_handle();
    if (closing) {
        // A reset ends the connection and drops what our queue held: those bytes never arrived.
        // (A connection that ended in order after our own end of stream is closed too, with
        // nothing left queued.)
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE &&
            !pumps_[1].done)
            return;
    }
    int unsent = 0;  // bytes in our send queue not yet sent to the client
    if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent < 0) unsent = 0;
    const uint64_t delivered = downWritten_ - std::min(downWritten_, uint64_t(unsent));
    if (delivered < downWritten_ && set_) set_->uncounted.store(true, std::memory_order_relaxed);
    if (delivered <= downCounted_) return;
    up_->stats->Moved(1, delivered - downCounted_);
    downCounted_ = delivered;
}

void CSession::WaitPump(int dir, bool readable) {
    if (dir == 1) CountDelivered();
    tcp::socket& s = (dir == 0) == readable ? client_ : upstream_;
    s.async_wait(readable ? tcp::socket::wait_read : tcp::socket::wait_write,
                 [self = shared_from_this(), dir, gen = upstreamGen_](const boost::system::error_code& ec) {
                     if (ec == asio::error::operation_aborted || gen != self->upstreamGen_ ||
                         self->phase_ == Phase::kClosed)
                         return;
                     self->Pump(dir);
                 });
}

void CSession::Pump(int dir) {
    try {
        Move(dir);
    } catch (...) {
        // Whatever failed, the tunnel cannot go on with one direction stopped: both sides close
        // here, and the run loop records the exception.
        Close();
        throw;
    }
}

void CSession::Move(int dir) {
    CPump& p = pumps_[dir];
    const int in = dir == 0 ? client_.native_handle() : upstream_.native_handle();
    const int out = dir == 0 ? upstream_.native_handle() : client_.native_handle();
    size_t moved = 0;
    for (;;) {
        if (p.pending) {
            ssize_t n = p.copy ? PumpSend(out, p.buffer + p.offset, p.pending)
                               : PumpSplice(PumpCall::kSpliceOut, p.pipe.r, out, p.pending);
            if (n > 0) {
                if (dir == 0) up_->stats->Moved(0, uint64_t(n));
                else downWritten_ += uint64_t(n);
                lastProgress_ = std::chrono::steady_clock::now();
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
            if (phase_ == Phase::kHttpHold && HeldMayGo()) {
                const uint32_t gen = upstreamGen_;
                ResumeHeld();
                if (gen != upstreamGen_ || phase_ == Phase::kClosed) return;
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
                if (open == 0 && phase_ == Phase::kHttpHold && !clientEof_) return SwitchHost();
                return Close();
            }
            if (clientEof_) return Close();
            if (dir == 1) CountDelivered();
            ::shutdown(out, SHUT_WR);
            if (pumps_[0].done && pumps_[1].done) return Close();
            return NoteHalfClose();
        }
        if (moved >= kTurnBudget) {
            if (dir == 1) CountDelivered();
            asio::post(client_.get_executor(), [self = shared_from_this(), dir, gen = upstreamGen_] {
                if (gen == self->upstreamGen_ && self->phase_ != Phase::kClosed) self->Pump(dir);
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
        ssize_t n = p.copy ? PumpRecv(in, p.buffer, std::min(want, kCopyBufferSize))
                           : PumpSplice(PumpCall::kSpliceIn, in, p.pipe.w, want);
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
            if (dir == 1 && moved && moved < kAckAtOnceBelow) AckAtOnce(in);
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

void CSession::ResetPump(CPump& p) {
    ReleasePipe(p.pipe, p.pending == 0);
    ReleaseBuffer(p.buffer);
    p = CPump{};
}

}  // namespace tarvel::engine
