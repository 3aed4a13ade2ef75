// How long a proxy takes to accept us: connect, SOCKS5 greeting and username/password
// authentication (RFC 1929), then close. No target is asked for, so nothing is spent.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

namespace tarvel::forwarding {

// What failed, for those that sort failures (the health checks).
enum class ProbeFailure { kNone, kUnreachable, kCredentials, kTarget, kTimeout };

struct LatencyResult {
    bool ok = false;
    int64_t ms = 0;     // when ok
    std::string error;  // when not ok
    ProbeFailure failure = ProbeFailure::kNone;
};

// A probe of one proxy: the latency test's handshake and, when targetHost is set, a SOCKS5
// CONNECT to targetHost:targetPort through it (the tunnel is closed at once). A stop request
// ends the waits early (a failed result).
struct ProbeRequest {
    std::string host, port, user, password;
    std::string targetHost;
    uint16_t targetPort = 0;
    std::chrono::milliseconds limit{5000};
    std::stop_token stop;
};
LatencyResult ProbeProxy(const ProbeRequest& request);

LatencyResult MeasureLatency(const std::string& host, const std::string& port, const std::string& user,
                             const std::string& password,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace tarvel::forwarding
