#include "listener_stats.h"

#include <charconv>
#include <chrono>

#include "protocol.h"

namespace tarvel::engine {

namespace {
// error_ holds the time in its upper 56 bits and the failure in its lowest 8.
constexpr int kFailureBits = 8;
}  // namespace

int64_t SteadyMsNow() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void CListenerStats::Handshake(int64_t ms) {
    handshakeMs_.store(ms, std::memory_order_relaxed);
    proxyDown_.store(false, std::memory_order_relaxed);
    inARow_.store(0, std::memory_order_relaxed);
    // Three tenths of each new handshake: a proxy that slows down is seen within a few tunnels,
    // one slow handshake alone does not turn the order round.
    int64_t old = smoothedMs_.load(std::memory_order_relaxed);
    while (!smoothedMs_.compare_exchange_weak(old, old < 0 ? ms : (old * 7 + ms * 3 + 5) / 10,
                                              std::memory_order_relaxed)) {
    }
    if (parent_) parent_->Handshake(ms);
}

void CListenerStats::UpstreamFailed(int failurePlusOne) {
    // A target the proxy could not reach says nothing against the proxy. A pool none of whose
    // proxies is up is down as a whole.
    const bool proxyFault = failurePlusOne >= 1 && (failurePlusOne - 1 <= int(Failure::kUpstreamProtocol) ||
                                                    failurePlusOne - 1 == int(Failure::kNoMember));
    Record(failurePlusOne, proxyFault);
    // One proxy of a pool failing does not make the pool down: its figures get the failure alone.
    if (parent_) parent_->Record(failurePlusOne, false);
}

void CListenerStats::Record(int failurePlusOne, bool proxyFault) {
    using namespace std::chrono;
    failures_.fetch_add(1, std::memory_order_relaxed);
    if (proxyFault) {
        proxyDown_.store(true, std::memory_order_relaxed);
        failedAtSteadyMs_.store(SteadyMsNow(), std::memory_order_relaxed);
        inARow_.fetch_add(1, std::memory_order_relaxed);
    }
    auto now = uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    error_.store(now << kFailureBits | uint64_t(failurePlusOne & 0xFF), std::memory_order_relaxed);
}

ListenerSnapshot CListenerStats::Snapshot() const {
    ListenerSnapshot s;
    s.open = open_.load(std::memory_order_relaxed);
    s.connections = connections_.load(std::memory_order_relaxed);
    s.refused = refused_.load(std::memory_order_relaxed);
    s.bytesUp = up_.load(std::memory_order_relaxed);
    s.bytesDown = down_.load(std::memory_order_relaxed);
    s.handshakeMs = handshakeMs_.load(std::memory_order_relaxed);
    uint64_t e = error_.load(std::memory_order_relaxed);
    s.error = int(e & 0xFF);
    s.errorAtMs = int64_t(e >> kFailureBits);
    s.failures = failures_.load(std::memory_order_relaxed);
    s.proxyDown = proxyDown_.load(std::memory_order_relaxed);
    return s;
}

std::string FailureText(int failurePlusOne) {
    if (failurePlusOne <= 0) return "";
    // The same short text a local HTTP client gets in its failure answer.
    std::string answer = HttpFailureResponse(Failure(failurePlusOne - 1));
    size_t body = answer.find("\r\n\r\n");
    if (body == std::string::npos) return "";
    std::string text = answer.substr(body + 4);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string StateLine(const std::string& addr, uint16_t port, const ListenerSnapshot& s) {
    std::string line;
    AppendStateLine(line, addr, port, s);
    return line;
}

void AppendStateLine(std::string& out, std::string_view addr, uint16_t port, const ListenerSnapshot& s) {
    auto field = [&out](auto value) {
        char digits[24];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
        out += '\t';
        out.append(digits, ec == std::errc() ? end : digits);
    };
    out += addr;
    field(uint64_t(port));
    for (uint64_t v : {s.open, s.connections, s.bytesUp, s.bytesDown}) field(v);
    field(s.handshakeMs);
    field(s.errorAtMs);
    field(s.refused);
    out += '\t';
    if (s.error > 0) out += FailureText(s.error);
    field(s.failures);
    out += s.proxyDown ? "\t1\n" : "\t0\n";
}

}  // namespace tarvel::engine
