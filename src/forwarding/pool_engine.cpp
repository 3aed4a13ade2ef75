/*
 * Loads the relay engine's library and wraps its C entry points in typed calls, with plain text as
 * the exchange format both ways. Starting a pool flattens its upstreams into lines; reading its
 * state has the engine fill a buffer, which is then split by line and tab into numbers. The entry
 * points are looked up once, at construction, and each call tests its pointer first, so an engine
 * without pool support gives failure results.
 */
#include "forwarding/pool_engine.h"

#include <charconv>
#include <string_view>

#include "services/logger.h"

namespace tarvel::forwarding {

namespace {

// Takes the whole text or nothing: "12x", "+5", " 7" and a value too large for T all fail. A
// failed read may still have written to out, as "12x" leaves 12 there.
template <class T>
bool Number(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// N separators give N+1 pieces, empty ones included, so "" is one empty piece. The views point
// into the caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view line, char at) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    for (;;) {
        const size_t next = line.find(at, pos);
        parts.push_back(line.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        if (next == std::string_view::npos) return parts;
        pos = next + 1;
    }
}

}  // namespace

bool IsPoolStrategy(const std::string& strategy) {
    return strategy == "rr" || strategy == "ha" || strategy == "lha" || strategy == "dh";
}

const char* PoolStrategyNames() { return "rr, ha, lha, dh"; }

std::optional<PoolState> ParsePoolState(const std::string& text) {
    std::vector<std::string_view> lines = Split(text, '\n');
    if (lines.empty()) return std::nullopt;
    const auto head = Split(lines.front(), '\t');
    PoolState state;
    if (head.size() != 5 || head[0] != "pool" || !Number(head[2], state.open) || !Number(head[3], state.connections) ||
        !Number(head[4], state.refused))
        return std::nullopt;
    state.strategy = head[1];
    // A trailing line feed leaves an empty last piece, which has one field and is skipped. m is
    // new for each line, so numbers from a rejected line do not reach the next.
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto f = Split(lines[i], '\t');
        PoolMemberState m;
        if (f.size() != 10 || !Number(f[0], m.index) || (f[3] != "0" && f[3] != "1") || !Number(f[4], m.open) ||
            !Number(f[5], m.connections) || !Number(f[6], m.bytesUp) || !Number(f[7], m.bytesDown) ||
            !Number(f[8], m.failures) || !Number(f[9], m.latencyMs))
            continue;
        m.host = f[1];
        m.port = f[2];
        m.up = f[3] == "1";
        state.members.push_back(std::move(m));
    }
    return state;
}

std::string PoolMembersText(const std::vector<PoolUpstream>& members) {
    std::string text;
    for (const auto& m : members) text += m.host + "\t" + m.port + "\t" + m.username + "\t" + m.password + "\n";
    return text;
}

CPoolEngine::CPoolEngine(const std::string& libraryPath) {
    if (!library_.Open(libraryPath)) {
        TARVEL_LOG(services::log::kError, "relay engine not loaded for pools: " + library_.Error());
        return;
    }
    startPool_ = library_.Function<StartPoolFn>("StartPool");
    setMember_ = library_.Function<SetMemberFn>("SetPoolMember");
    getState_ = library_.Function<GetStateFn>("GetPoolState");
    stopIp_ = library_.Function<StopFn>("StopIp");
    // Loaded does not ask for setMember_: an engine lacking it still runs pools, and only
    // SetMember reports false.
    if (!Loaded()) TARVEL_LOG(services::log::kError, "the relay engine has no pool listeners: " + libraryPath);
}

int CPoolEngine::Start(const std::string& addr, const std::string& port, const std::vector<PoolUpstream>& members,
                       const std::string& strategy) const {
    if (!startPool_) return kNoEngine;
    const std::string text = PoolMembersText(members);
    return startPool_(addr.data(), int(addr.size()), port.data(), int(port.size()), text.data(), int(text.size()),
                      strategy.data(), int(strategy.size()));
}

bool CPoolEngine::Stop(const std::string& addr, const std::string& port) const {
    return stopIp_ && stopIp_(addr.data(), int(addr.size()), port.data(), int(port.size())) == 0;
}

bool CPoolEngine::SetMember(const std::string& addr, const std::string& port, int index, bool up, int latencyMs) const {
    return setMember_ &&
           setMember_(addr.data(), int(addr.size()), port.data(), int(port.size()), index, up ? 1 : 0, latencyMs) == 0;
}

std::optional<PoolState> CPoolEngine::State(const std::string& addr, const std::string& port) const {
    if (!getState_) return std::nullopt;
    std::string text(2048, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int n = getState_(addr.data(), int(addr.size()), port.data(), int(port.size()), text.data(), int(text.size()));
        if (n < 0) return std::nullopt;
        // A result that reaches the buffer's size counts as too long: 3000 against 2048 retries
        // with 3512. The spare 512 leaves room for text that grows between calls, and four tries
        // bound the loop.
        if (size_t(n) < text.size()) {
            text.resize(size_t(n));
            return ParsePoolState(text);
        }
        text.assign(size_t(n) + 512, '\0');
    }
    return std::nullopt;
}

}  // namespace tarvel::forwarding
