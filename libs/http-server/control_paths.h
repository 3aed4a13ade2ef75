// The control paths the client answers at once, beside the list requests: GET /api/status (the
// live state of every bound port) and GET /api/release?port=N (unbinds one port).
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
    if (path != "/api/status" && path != "/api/release") return std::nullopt;
    return ControlTarget{std::string(path),
                         mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1))};
}

}  // namespace tarvel::httpserver
