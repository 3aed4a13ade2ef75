/*
 * Renders one snapshot of the client's state as Prometheus text. RenderMetrics appends to a single
 * string: the port families first, then the client's own gauges and request counters, then the
 * process figures. CFamily writes a family's header when constructed and a line for each Sample,
 * so the samples of one family must be written before the next is constructed. Nothing is kept
 * between calls; the totals come ready-made in the snapshot.
 */
#include "forwarding/metrics_exposition.h"

#include <charconv>

namespace tarvel::forwarding {

namespace {

// Writes the shortest text that reads back as the same double, with a point whatever the locale:
// 0.045 stays "0.045". Large round values may take the exponent form, 1700000000 becoming
// "1.7e+09", which Prometheus also reads. The longest such text has 24 characters, so 32 are
// enough and the error code is not looked at.
std::string Number(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// A plain int fits this overload and the double one equally well and would not compile; cast such
// a value to uint64_t first.
std::string Number(uint64_t value) { return std::to_string(value); }

// One family: its HELP and TYPE lines, then its samples.
class CFamily {
public:
    // The header goes out even if no sample follows, so a family without data is still announced.
    // help is written as it stands and must not contain a line break or a backslash.
    CFamily(std::string& out, const char* name, const char* type, const char* help) : out_(out), name_(name) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // labels: the text between the braces ("" for none).
    void Sample(const std::string& labels, const std::string& value) {
        out_ += name_;
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        out_ += ' ';
        out_ += value;
        out_ += '\n';
    }

private:
    std::string& out_;
    // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
    const char* name_;
};

// Only the value is escaped; name has to be a valid label name already.
std::string Label(const char* name, const std::string& value) {
    return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

// The labels of a port's series: listen, proxy (ip:port), country.
std::string PortLabels(const LivePort& p) {
    // A proxy without a port is labelled by its ip alone, with no trailing colon.
    return Label("listen", p.listenAddr + ":" + p.listenPort) + "," +
           Label("proxy", p.proxyPort.empty() ? p.ip : p.ip + ":" + p.proxyPort) + "," + Label("country", p.country);
}

// The latency the port shows: its latency test when that succeeded, else its relay's last
// upstream handshake; none when neither is known.
std::optional<double> LatencySeconds(const LivePort& p) {
    // A failed test does not hide the latency: the relay's handshake is used instead, provided the
    // port listens. A negative handshakeMs means none yet, while 0 counts as a measured time. A
    // value of 45 ms becomes 0.045 seconds.
    if (p.latency && p.latency->ok) return double(p.latency->ms) / 1000.0;
    if (p.listening && p.engine.handshakeMs >= 0) return double(p.engine.handshakeMs) / 1000.0;
    return std::nullopt;
}

// Loops over the ports once per family, not once per port, because the format wants a family's
// samples together under its header. labels[i] belongs to ports[i], so both vectors need the same
// order and length.
void PortSeries(std::string& out, const std::vector<LivePort>& ports, const std::vector<std::string>& labels) {
    CFamily connections(out, "tarvel_port_connections_total", "counter",
                        "Connections local programs opened through the port since it was bound to this proxy.");
    for (size_t i = 0; i < ports.size(); ++i) connections.Sample(labels[i], Number(ports[i].engine.connections));
    CFamily open(out, "tarvel_port_open_connections", "gauge", "Connections open through the port now.");
    for (size_t i = 0; i < ports.size(); ++i) open.Sample(labels[i], Number(ports[i].engine.open));
    CFamily bytes(out, "tarvel_port_bytes_total", "counter",
                  "Bytes relayed through the port since it was bound to this proxy: up from local programs to the "
                  "proxy, down what reached local programs from it.");
    for (size_t i = 0; i < ports.size(); ++i) {
        // Adding a label behind a comma works because PortLabels always yields three labels, so
        // the text before it is never empty.
        bytes.Sample(labels[i] + ",direction=\"up\"", Number(ports[i].engine.bytesUp));
        bytes.Sample(labels[i] + ",direction=\"down\"", Number(ports[i].engine.bytesDown));
    }
    CFamily failures(out, "tarvel_port_upstream_failures_total", "counter",
                     "Connections of the port that failed at the proxy (unreachable, refused credentials, refused "
                     "target) since the port was bound to this proxy.");
    for (size_t i = 0; i < ports.size(); ++i) failures.Sample(labels[i], Number(ports[i].engine.failures));
    CFamily latency(out, "tarvel_port_latency_seconds", "gauge",
                    "The proxy's connect and authentication time: the last latency test, else the relay's last "
                    "handshake. Absent until one is known.");
    for (size_t i = 0; i < ports.size(); ++i) {
        // A port with no known latency gets no sample, since a 0 would read as an instant proxy.
        if (const auto seconds = LatencySeconds(ports[i])) latency.Sample(labels[i], Number(*seconds));
    }
    CFamily up(out, "tarvel_port_up", "gauge",
               "1 when the port's relay listens and its proxy did not fail the last connection to it, else 0.");
    for (size_t i = 0; i < ports.size(); ++i) up.Sample(labels[i], PortUp(ports[i]) ? "1" : "0");
}

// These are the names the Prometheus client libraries use for process figures, so dashboards made
// for them fit; renaming one would break that. Each family has one sample, so a temporary writes
// its header and line in one statement.
void ProcessSeries(std::string& out, const platform::ProcessStats& s) {
    CFamily(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.")
        .Sample("", Number(s.cpuSeconds));
    CFamily(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.")
        .Sample("", Number(s.residentBytes));
    CFamily(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.")
        .Sample("", Number(s.virtualBytes));
    CFamily(out, "process_open_fds", "gauge", "Number of open file descriptors.").Sample("", Number(s.openDescriptors));
    // Without a positive limit the whole family is left out, header included.
    if (s.maxDescriptors > 0) {
        CFamily(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.")
            .Sample("", Number(s.maxDescriptors));
    }
    CFamily(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.")
        .Sample("", Number(s.startTimeSeconds));
}

}  // namespace

// Escapes the three characters the format reserves inside a quoted label value; a bare quote would
// end the value early and spoil the line. Going once over the source keeps added backslashes from
// being escaped again: a"b\c becomes a\"b\\c. Bytes of multi-byte UTF-8 characters never match
// these three and pass unchanged.
std::string EscapeLabelValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The latency test plays no part here: a port whose last test failed still counts as up while its
// relay listens and proxyDown is false.
bool PortUp(const LivePort& port) {
    return port.listening && !port.engine.proxyDown;
}

std::string RenderMetrics(const MetricsSnapshot& snapshot) {
    std::string out;
    // A guess that saves regrowth, not a limit: 10 ports reserve 11264 bytes.
    out.reserve(1024 + snapshot.ports.size() * 1024);
    std::vector<std::string> labels;
    labels.reserve(snapshot.ports.size());
    for (const LivePort& p : snapshot.ports) labels.push_back(PortLabels(p));
    PortSeries(out, snapshot.ports, labels);

    CFamily(out, "tarvel_bound_ports", "gauge", "Local ports bound to a proxy.")
        .Sample("", Number(uint64_t(snapshot.ports.size())));
    // An unset value drops the family, so a shown 0 really means that no IPs are left.
    if (snapshot.remainingIps) {
        CFamily(out, "tarvel_remaining_ips", "gauge", "Proxy IPs the account may still take, as the service last said.")
            .Sample("", std::to_string(*snapshot.remainingIps));
    }
    CFamily(out, "tarvel_signed_in", "gauge", "1 while the client is signed in to the service, else 0.")
        .Sample("", snapshot.signedIn ? "1" : "0");
    // Named, unlike the one-sample families around it, because Sample is called once per map
    // entry.
    CFamily api(out, "tarvel_local_api_requests_total", "counter", "Requests the local API answered, by path and HTTP status.");
    for (const auto& [key, count] : snapshot.localApiRequests) {
        api.Sample(Label("path", key.first) + "," + Label("code", std::to_string(key.second)), Number(count));
    }
    CFamily service(out, "tarvel_service_requests_total", "counter",
                    "Requests to the service by kind and outcome (ok: granted; refused: answered without success; "
                    "failed: no answer).");
    for (const auto& [key, count] : snapshot.serviceRequests) {
        service.Sample(Label("kind", key.first) + "," + Label("outcome", key.second), Number(count));
    }
    CFamily(out, "tarvel_heartbeat_last_success_timestamp_seconds", "gauge",
            "When the service last accepted a heartbeat, in seconds since 1970; 0 before the first.")
        .Sample("", Number(snapshot.heartbeatLastSuccess.value_or(0.0)));
    if (snapshot.process) ProcessSeries(out, *snapshot.process);
    return out;
}

}  // namespace tarvel::forwarding
