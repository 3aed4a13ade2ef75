/*
 * Fetches the engine's state as text through one library entry and parses it into a map by listen
 * port. ReadAll finds a buffer large enough, cuts it to the length reported and passes it to
 * ParseEngineState, which drops a line that does not parse and goes on with the next. The buffer
 * size that worked is remembered in an atomic, so concurrent reads need no lock.
 */
#include "forwarding/engine_state.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

namespace tarvel::forwarding {

namespace {

// The whole text must be a number that fits T: "80x", an empty field, or "70000" for a uint16_t
// port fails.
template <class T>
bool Number(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

constexpr size_t kFields = 12;

// The tab-separated fields of a line, as views into it; false unless there are exactly kFields.
bool Fields(std::string_view line, std::string_view (&fields)[kFields]) {
    size_t count = 0, pos = 0;
    for (;;) {
        // Reached only when a tab followed the last allowed field, so a line with 12 tabs fails
        // here and one with 11 passes.
        if (count == kFields) return false;
        const size_t tab = line.find('\t', pos);
        fields[count++] = line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos);
        if (tab == std::string_view::npos) break;
        pos = tab + 1;
    }
    return count == kFields;
}

}  // namespace

std::map<uint16_t, ListenerState> ParseEngineState(const std::string& text) {
    std::map<uint16_t, ListenerState> all;
    std::string_view rest(text);
    std::string_view f[kFields];
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        // A last line without a newline is still parsed, and rest then becomes empty, which ends
        // the loop.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!Fields(line, f)) continue;
        ListenerState s;
        if (!Number(f[1], s.listenPort) || !Number(f[2], s.open) || !Number(f[3], s.connections) ||
            !Number(f[4], s.bytesUp) || !Number(f[5], s.bytesDown) || !Number(f[6], s.handshakeMs) ||
            !Number(f[7], s.errorAtMs) || !Number(f[8], s.refused))
            continue;
        if (!Number(f[10], s.failures) || (f[11] != "0" && f[11] != "1")) continue;
        // The views point into the caller's text, so the two strings are copied out here.
        s.listenAddr = f[0];
        s.lastError = f[9];
        s.proxyDown = f[11] == "1";
        // The end hint makes insertion cheap when ports come in ascending order; other orders work
        // too. A repeated port keeps its last line.
        all.insert_or_assign(all.end(), s.listenPort, std::move(s));
    }
    return all;
}

CEngineStateReader::CEngineStateReader(const std::string& libraryPath) {
    if (library_.Open(libraryPath)) getState_ = library_.Function<GetStateFn>("GetIpState");
}

std::map<uint16_t, ListenerState> CEngineStateReader::ReadAll() const {
    if (!getState_) return {};
    // Room for the last text and a few more listeners: thousands of them are read in one call.
    std::string text(sizeHint_.load(std::memory_order_relaxed), '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int n = getState_("", 0, "", 0, text.data(), int(text.size()));
        if (n < 0) return {};
        // Only a length below the buffer size counts as a complete text. With 4096 bytes and n =
        // 6000, the next attempt gets 7024.
        if (size_t(n) < text.size()) {
            // Keeps an eighth spare, so n = 8000 stores 9000, and never goes below 4096. Relaxed
            // order is enough because a stale hint only costs another attempt.
            sizeHint_.store(std::max<size_t>(4096, size_t(n) + size_t(n) / 8), std::memory_order_relaxed);
            text.resize(size_t(n));
            return ParseEngineState(text);
        }
        text.assign(size_t(n) + 1024, '\0');  // listeners were added meanwhile: room for a few more
    }
    // Four attempts were all too small; the caller gets the same empty map as when the engine has
    // no listeners.
    return {};
}

}  // namespace tarvel::forwarding
