// How many requests the local API answered, by path and HTTP status, for the client's metrics.
// The path is one of the API's own or "other", so no caller can grow the table with made-up paths.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tarvel::httpserver {

// The path a request target counts under.
inline std::string_view CountedPath(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/api/get_ip_list/") path = "/api/get_ip_list";
    for (std::string_view own : {"/api/get_ip_list", "/api/status", "/api/release", "/metrics"}) {
        if (path == own) return own;
    }
    return "other";
}

class CRequestCounts {
public:
    void Add(std::string_view path, int status) {
        std::lock_guard hold(mutex_);
        ++counts_[{std::string(path), status}];
    }
    // One line per path and status that occurred: path TAB status TAB count LF.
    std::string Text() const {
        std::lock_guard hold(mutex_);
        std::string text;
        for (const auto& [key, count] : counts_) {
            text += key.first + '\t' + std::to_string(key.second) + '\t' + std::to_string(count) + '\n';
        }
        return text;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, uint64_t> counts_;
};

}  // namespace tarvel::httpserver
