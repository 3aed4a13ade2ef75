// How long a proxy takes to accept us: connect, SOCKS5 greeting and username/password
// authentication (RFC 1929), then close. No target is asked for, so nothing is spent.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tarvel::forwarding {

struct LatencyResult {
    bool ok = false;
    int64_t ms = 0;     // when ok
    std::string error;  // when not ok
};

LatencyResult MeasureLatency(const std::string& host, const std::string& port, const std::string& user,
                             const std::string& password,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace tarvel::forwarding
