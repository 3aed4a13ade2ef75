// The control paths the client answers at once, beside the list requests: GET /api/status (the
// live state of every bound port), GET /api/release?port=N (unbinds one port) and GET /metrics
// (the same state and the client's counters in the Prometheus text format).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvel::httpserver {

struct ControlTarget {
    std::string path;
    std::string query;
};

// The path and query of a request target naming a control path; nullopt for any other target.
inline std::optional<ControlTarget> SplitControlTarget(std::string_view target) {
    const size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    if (path != "/api/status" && path != "/api/release" && path != "/metrics") return std::nullopt;
    return ControlTarget{std::string(path),
                         mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1))};
}

// The media type of a control path's answer: the Prometheus text exposition format (version
// 0.0.4) for /metrics, JSON for the others.
inline const char* ControlContentType(std::string_view path) {
    return path == "/metrics" ? "text/plain; version=0.0.4" : "application/json; charset=utf-8";
}

}  // namespace tarvel::httpserver
