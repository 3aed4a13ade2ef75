#include "forwarding/engine_state.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace tarvel::forwarding {

namespace {

template <class T>
bool Number(const std::string& text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t pos = 0;
    for (size_t tab; (tab = line.find('\t', pos)) != std::string::npos; pos = tab + 1) fields.push_back(line.substr(pos, tab - pos));
    fields.push_back(line.substr(pos));
    return fields;
}

}  // namespace

std::map<uint16_t, ListenerState> ParseEngineState(const std::string& text) {
    std::map<uint16_t, ListenerState> all;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::vector<std::string> f = Fields(text.substr(pos, nl - pos));
        pos = nl + 1;
        ListenerState s;
        if (f.size() != 9 && f.size() != 11) continue;
        s.listenAddr = f[0];
        s.lastError = f[8];
        if (!Number(f[1], s.listenPort) || !Number(f[2], s.open) || !Number(f[3], s.connections) ||
            !Number(f[4], s.bytesUp) || !Number(f[5], s.bytesDown) || !Number(f[6], s.handshakeMs) ||
            !Number(f[7], s.errorAtMs))
            continue;
        if (f.size() == 11 && (!Number(f[9], s.failures) || (f[10] != "0" && f[10] != "1"))) continue;
        s.proxyDown = f.size() == 11 && f[10] == "1";
        all[s.listenPort] = std::move(s);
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
        if (size_t(n) < text.size()) {
            sizeHint_.store(std::max<size_t>(4096, size_t(n) + size_t(n) / 8), std::memory_order_relaxed);
            text.resize(size_t(n));
            return ParseEngineState(text);
        }
        text.assign(size_t(n) + 1024, '\0');  // listeners were added meanwhile: room for a few more
    }
    return {};
}

}  // namespace tarvel::forwarding
