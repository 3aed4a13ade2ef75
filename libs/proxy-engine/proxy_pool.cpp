/*
 * Narrows a pool to the proxies usable now and lets the pool's strategy pick one of them for a
 * target. Choose goes through ChooseIndex, which first copies the members' up state into a
 * per-thread buffer, so that the search works on one fixed picture while other threads change the
 * atomics. SetMember writes the checker's word, which Up and LatencyMs combine with the figures in
 * the member's route. The ring is filled by the constructor alone, so choices read it without a
 * lock.
 */
#include "proxy_pool.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace tarvel::engine {

namespace {

// Points per proxy on the ring: enough that each proxy's share of the hosts stays near 1/n.
constexpr int kRingPointsPerMember = 160;

uint64_t Mix(uint64_t h) {
    // A 64-bit finaliser: FNV's low bits alone place similar names too close together.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

uint64_t Fnv(std::string_view text, bool foldCase) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : text) {
        if (foldCase && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        // Without the cast, a byte above 0x7f would be sign-extended where char is signed and flip
        // the upper 56 bits too.
        h ^= uint8_t(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

// The up state of every member, read once per choice (a thread's own buffer: no allocation).
std::vector<char>& UpBuffer(size_t n) {
    thread_local std::vector<char> up;
    // The reference is good until the next call on the same thread, which overwrites the flags
    // whichever pool makes it.
    up.assign(n, 0);
    return up;
}

}  // namespace

bool ParsePoolStrategy(std::string_view text, PoolStrategy& out) {
    if (text == "rr") out = PoolStrategy::kRoundRobin;
    else if (text == "ha") out = PoolStrategy::kFirstUp;
    else if (text == "lha") out = PoolStrategy::kFastest;
    else if (text == "dh") out = PoolStrategy::kTargetHash;
    else return false;
    return true;
}

const char* PoolStrategyName(PoolStrategy s) {
    switch (s) {
    case PoolStrategy::kRoundRobin: return "rr";
    case PoolStrategy::kFirstUp: return "ha";
    case PoolStrategy::kFastest: return "lha";
    case PoolStrategy::kTargetHash: return "dh";
    }
    return "";
}

// On false, out keeps the lines read before the bad one; empty text gives true and no members.
bool ParsePoolMembers(std::string_view text, std::vector<PoolMemberText>& out) {
    out.clear();
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // npos + 1 wraps to 0: without the test, a last line with no LF would be read again for
        // ever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        std::string_view fields[4];
        for (int i = 0; i < 4; ++i) {
            size_t tab = line.find('\t');
            // "h TAB 1 TAB TAB" passes with an empty user and password; "h TAB 1 TAB u" fails at i
            // = 2, where a tab must still follow.
            if ((i < 3) != (tab != std::string_view::npos)) return false;  // exactly three tabs
            fields[i] = line.substr(0, tab);
            line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
        }
        out.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2]), std::string(fields[3])});
    }
    return true;
}

uint64_t CProxyPool::HostHash(std::string_view host) { return Mix(Fnv(host, true)); }

CProxyPool::CProxyPool(PoolStrategy strategy, std::vector<std::unique_ptr<CMember>> members, PoolLimits limits)
    : strategy_(strategy), limits_(limits), members_(std::move(members)) {
    if (strategy_ != PoolStrategy::kTargetHash) return;
    // A proxy's points come from what it is (address, port, user), not from its place in the
    // list: a pool whose list changes keeps the hosts of the proxies it keeps.
    std::map<std::string, int> seen;
    ring_.reserve(members_.size() * kRingPointsPerMember);
    for (uint32_t i = 0; i < members_.size(); ++i) {
        const CMember& m = *members_[i];
        std::string id = m.host + '\t' + std::to_string(m.port) + '\t' + m.route->user;
        // Equal entries would otherwise share their points, and the first would take all the hosts
        // while it is up; the second gets the suffix 1, the third 2.
        if (int again = seen[id]++; again > 0) id += "\t" + std::to_string(again);
        for (int v = 0; v < kRingPointsPerMember; ++v) ring_.emplace_back(Mix(Fnv(id + '#' + std::to_string(v), false)), i);
    }
    std::sort(ring_.begin(), ring_.end());
}

bool CProxyPool::Up(size_t i, int64_t nowMs) const {
    const CMember& m = *members_[i];
    if (!m.checkedUp.load(std::memory_order_relaxed)) return false;
    const CListenerStats& s = *m.route->stats;
    // With the default limits, a second failure in a row at 100000 ms keeps the proxy out until
    // 130000; the count itself is not cleared here.
    return s.ProxyFailuresInARow() < limits_.maxFails || nowMs - s.LastProxyFailureSteadyMs() >= limits_.failTimeoutMs;
}

int64_t CProxyPool::LatencyMs(size_t i) const {
    const CMember& m = *members_[i];
    const int checked = m.checkedLatencyMs.load(std::memory_order_relaxed);
    return checked >= 0 ? checked : m.route->stats->SmoothedHandshakeMs();
}

int CProxyPool::FirstUpOnRing(uint64_t hash, const std::vector<char>& up) const {
    // With points 10 (A), 20 (B) and 30 (A), hash 15 leads to B, or to A at 30 when B is down;
    // hash 35 wraps round to 10. Each point is visited at most once, so the walk ends even when no
    // member is up.
    auto it = std::lower_bound(ring_.begin(), ring_.end(), std::make_pair(hash, uint32_t(0)));
    for (size_t walked = 0; walked < ring_.size(); ++walked, ++it) {
        if (it == ring_.end()) it = ring_.begin();
        if (up[it->second]) return int(it->second);
    }
    return -1;
}

int CProxyPool::ChooseIndex(const Target& target, const CRoute* avoid) {
    const size_t n = members_.size();
    const int64_t now = SteadyMsNow();
    std::vector<char>& up = UpBuffer(n);
    size_t upCount = 0;
    // avoid is compared by route address, and its member counts as down for this call only.
    for (size_t i = 0; i < n; ++i) upCount += size_t(up[i] = char(members_[i]->route.get() != avoid && Up(i, now)));
    if (upCount == 0) {
        if (!avoid) refused_.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    switch (strategy_) {
    case PoolStrategy::kRoundRobin: {
        // Turns run over the whole list, down members included: with three members and 1 down,
        // starts 0, 1, 2 give 0, 2, 2. n is not 0 here, as an empty pool has already returned.
        const size_t start = size_t(next_.fetch_add(1, std::memory_order_relaxed) % n);
        for (size_t k = 0; k < n; ++k)
            if (size_t i = (start + k) % n; up[i]) return int(i);
        break;
    }
    case PoolStrategy::kFirstUp:
        for (size_t i = 0; i < n; ++i)
            if (up[i]) return int(i);
        break;
    case PoolStrategy::kFastest: {
        // A proxy not measured yet goes first, so that each one is measured; ties by order.
        int best = -1;
        int64_t bestMs = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!up[i]) continue;
            const int64_t ms = LatencyMs(i);
            // Latencies 40, -1, 20, -1 choose index 1: an unmeasured member replaces only a
            // measured best, and nothing replaces an unmeasured one. 40, 20, 20 also chooses 1, as
            // an equal figure does not replace.
            if (best < 0 || (ms < 0 ? bestMs >= 0 : bestMs >= 0 && ms < bestMs)) {
                best = int(i);
                bestMs = ms;
            }
        }
        return best;
    }
    case PoolStrategy::kTargetHash: return FirstUpOnRing(HostHash(target.host), up);
    }
    return -1;
}

std::shared_ptr<const CRoute> CProxyPool::Choose(const Target& target, const CRoute* avoid) {
    const int i = ChooseIndex(target, avoid);
    return i < 0 ? nullptr : members_[size_t(i)]->route;
}

bool CProxyPool::SetMember(size_t index, bool up, int latencyMs) {
    if (index >= members_.size()) return false;
    CMember& m = *members_[index];
    m.checkedLatencyMs.store(latencyMs < 0 ? -1 : latencyMs, std::memory_order_relaxed);
    // Up tests the failures as well as the checker's flag, so the flag alone would leave the proxy
    // out until its time-out ran down.
    if (up) m.route->stats->ForgetProxyFailures();
    m.checkedUp.store(up, std::memory_order_relaxed);
    return true;
}

void CProxyPool::AppendState(std::string& out, const ListenerSnapshot& total) const {
    auto field = [&out](auto value, char end = '\t') {
        char digits[24];
        const auto [last, ec] = std::to_chars(digits, digits + sizeof digits, value);
        out.append(digits, ec == std::errc() ? last : digits);
        out += end;
    };
    out += "pool\t";
    out += PoolStrategyName(strategy_);
    out += '\t';
    field(total.open);
    field(total.connections);
    field(Refused(), '\n');
    const int64_t now = SteadyMsNow();
    for (size_t i = 0; i < members_.size(); ++i) {
        const CMember& m = *members_[i];
        const ListenerSnapshot s = m.route->stats->Snapshot();
        field(uint64_t(i));
        out += m.host;
        out += '\t';
        field(uint64_t(m.port));
        // The same test a choice makes, so a proxy put aside by its failures shows 0 even when the
        // checker calls it up.
        out += Up(i, now) ? "1\t" : "0\t";
        for (uint64_t v : {s.open, s.connections, s.bytesUp, s.bytesDown}) field(v);
        field(uint64_t(m.route->stats->ProxyFailuresInARow()));
        field(LatencyMs(i), '\n');
    }
}

}  // namespace tarvel::engine
