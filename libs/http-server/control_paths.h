// The control paths the client answers at once, beside the list requests: GET /api/status (the
// live state of every bound port), GET /api/release?port=N (unbinds one port), GET /metrics
// (the same state and the client's counters in the Prometheus text format), GET
// /api/sysproxy?port=N or ?off=1 (one bound port as the desktop's proxy, or off) and GET
// /proxy.pac (a proxy auto-config script for the port in use), GET /api/pool/create and GET
// /api/pool/delete (pool ports over bound ports), GET /api/failover?port=N&on=1|0 (whether a bound
// port moves to another proxy when its own turns dead).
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
    if (path != "/api/status" && path != "/api/release" && path != "/metrics" && path != "/api/sysproxy" &&
        path != "/proxy.pac" && path != "/api/pool/create" && path != "/api/pool/delete" &&
        path != "/api/failover")
        return std::nullopt;
    return ControlTarget{std::string(path),
                         mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1))};
}

// The status a control answer gives when the client answers later: the body is the key under which
// it then answers (SetJsonAnswer), as a list request is answered; the caller waits as long.
inline constexpr int kControlAnswerLater = 102;

// The media type of a control path's answer: the Prometheus text exposition format (version
// 0.0.4) for /metrics, a proxy auto-config script for /proxy.pac, JSON for the others.
inline const char* ControlContentType(std::string_view path) {
    if (path == "/metrics") return "text/plain; version=0.0.4";
    if (path == "/proxy.pac") return "application/x-ns-proxy-autoconfig";
    return "application/json; charset=utf-8";
}

}  // namespace tarvel::httpserver
