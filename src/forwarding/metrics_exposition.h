// The client's metrics in the Prometheus text exposition format (version 0.0.4): one job, turning
// a snapshot taken once per scrape into the series text. Labels carry the listen address, the
// proxy's address and its country, never a credential.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "forwarding/port_control.h"
#include "platform/process_stats.h"

namespace tarvel::forwarding {

// Everything one scrape shows, read once.
struct MetricsSnapshot {
    std::vector<LivePort> ports;            // every bound port (CPortControl::Live)
    bool signedIn = false;
    std::optional<int64_t> remainingIps;    // none until the service told it
    std::map<std::pair<std::string, int>, uint64_t> localApiRequests;          // (path, HTTP status)
    std::map<std::pair<std::string, std::string>, uint64_t> serviceRequests;  // (kind, outcome)
    std::optional<double> heartbeatLastSuccess;  // seconds since 1970; none before the first
    std::optional<platform::ProcessStats> process;
};

std::string RenderMetrics(const MetricsSnapshot& snapshot);

// A label value as the format writes it between its quotes: backslash, double quote and line
// feed escaped.
std::string EscapeLabelValue(const std::string& value);

// Whether the port's proxy counts as up: its relay listens and the proxy itself did not fail the
// relay's last connection to it (a target the proxy could not reach does not count).
bool PortUp(const LivePort& port);

}  // namespace tarvel::forwarding
