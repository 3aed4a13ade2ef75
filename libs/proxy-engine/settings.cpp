/*
 * Turns the [Engine] section of a config text into EngineSettings. A number that is absent or
 * unusable keeps the default its field was built with, so a bad entry costs that one setting and
 * not the rest. LoadEngineSettings only finds and reads the file; the parsing itself needs none.
 */
#include "settings.h"

#include <optional>
#include <string_view>

#include "common/ini_section.h"
#include "common/module_folder.h"
#include "common/text.h"

namespace tarvel::engine {

namespace {

int PositiveValue(const std::optional<std::string>& v, int fallback) {
    // Seven digits reach at most 9999999, so the sum below cannot overflow an int. The limit
    // counts characters: 00000005 falls back too.
    if (!v || v->empty() || v->size() > 7) return fallback;
    int n = 0;
    for (char c : *v) {
        if (c < '0' || c > '9') return fallback;
        n = n * 10 + (c - '0');
    }
    // Zero counts as unusable: idle_timeout_ms=0 gives 60000, not an unlimited wait.
    return n > 0 ? n : fallback;
}

}  // namespace

EngineSettings ParseEngineSettings(const std::string& text) {
    EngineSettings s;
    const std::string_view body = common::SkipUtf8Bom(text);
    auto value = [&](std::string_view key) { return common::IniValue(body, "Engine", key); };
    const auto upstream = value("upstream");
    s.httpUpstream = upstream && common::IEquals(*upstream, "http");
    s.handshakeTimeoutMs = PositiveValue(value("handshake_timeout_ms"), s.handshakeTimeoutMs);
    s.connectTimeoutMs = PositiveValue(value("connect_timeout_ms"), s.connectTimeoutMs);
    s.idleTimeoutMs = PositiveValue(value("idle_timeout_ms"), s.idleTimeoutMs);
    s.halfcloseTimeoutMs = PositiveValue(value("halfclose_timeout_ms"), s.halfcloseTimeoutMs);
    s.maxConnsPerPeer = PositiveValue(value("max_conns_per_peer"), s.maxConnsPerPeer);
    s.poolMaxFails = PositiveValue(value("pool_max_fails"), s.poolMaxFails);
    s.poolFailTimeoutMs = PositiveValue(value("pool_fail_timeout_ms"), s.poolFailTimeoutMs);
    s.poolThreads = PositiveValue(value("pool_threads"), s.poolThreads);
    return s;
}

EngineSettings LoadEngineSettings() {
    const std::string folder = common::ModuleFolder(reinterpret_cast<const void*>(&LoadEngineSettings));
    return ParseEngineSettings(common::ReadFileHead(folder + "config.dat"));
}

}  // namespace tarvel::engine
