// The metrics text of a snapshot: every series in the exposition format promtool accepts, labels
// escaped, the up and latency rules, and the readers of /proc and of the engine's state that feed it.
#include <gtest/gtest.h>

#include <sstream>

#include "forwarding/engine_state.h"
#include "forwarding/metrics_exposition.h"
#include "platform/process_stats.h"
#include "support/prometheus.h"

using namespace tarvel;
using forwarding::LivePort;

namespace {

// The engine figures and the latency keep their defaults, so a test sets just those it is about.
LivePort Port(const std::string& listenPort, bool listening) {
    LivePort p;
    p.listenAddr = "127.0.0.1";
    p.listenPort = listenPort;
    p.ip = "203.0.113.7";
    p.proxyPort = "1080";
    p.country = "Japan";
    p.listening = listening;
    return p;
}

// One busy port and one that does not listen, so that a single rendering shows both values of the
// up series and both a present and an absent latency.
forwarding::MetricsSnapshot Snapshot() {
    forwarding::MetricsSnapshot s;
    LivePort busy = Port("30000", true);
    busy.engine.connections = 12;
    busy.engine.open = 2;
    busy.engine.bytesUp = 4096;
    busy.engine.bytesDown = 1048576;
    busy.engine.failures = 3;
    busy.engine.handshakeMs = 85;
    busy.engine.errorAtMs = 1000;
    busy.country = "C\\te \"d'Ivoire\"\nnorth";  // every byte the format escapes
    s.ports = {busy, Port("30001", false)};
    s.signedIn = true;
    s.remainingIps = 48;
    s.localApiRequests = {{{"/api/status", 200}, 5}, {{"other", 404}, 1}};
    s.serviceRequests = {{{"heartbeat", "ok"}, 7}, {{"login", "refused"}, 1}};
    s.heartbeatLastSuccess = 1766000000.5;
    // The second figure is resident memory: 50 << 20 is 50 * 1048576 = 52428800 bytes, the number
    // expected in the text.
    s.process = platform::ProcessStats{1.25, 50 << 20, 900 << 20, 42, 1024, 1765990000.0};
    return s;
}

// The sample lines of the text (comments left out).
std::vector<std::string> Samples(const std::string& text) {
    std::vector<std::string> samples;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') samples.push_back(line);
    }
    return samples;
}

// Compares whole lines, so the order of the labels and the way a number is written matter too.
bool Has(const std::vector<std::string>& samples, const std::string& line) {
    return std::find(samples.begin(), samples.end(), line) != samples.end();
}

}  // namespace

TEST(MetricsExposition, WritesEverySeriesAsPromtoolWantsThem) {
    const std::string text = forwarding::RenderMetrics(Snapshot());
    const auto samples = Samples(text);
    // In a raw string the backslashes stand as they do in the output: the name's one backslash
    // becomes two, each quote gets one in front, and the line break becomes a backslash and the
    // letter n.
    const std::string busy = R"(listen="127.0.0.1:30000",proxy="203.0.113.7:1080",country="C\\te \"d'Ivoire\"\nnorth")";
    const std::string idle = R"(listen="127.0.0.1:30001",proxy="203.0.113.7:1080",country="Japan")";
    // The std::string wrappers give all the elements one type, without which the braced list could
    // not be deduced. The handshake's 85 ms appear as 0.085 because the series is in seconds.
    for (const std::string& line : {
             "tarvel_port_connections_total{" + busy + "} 12",
             "tarvel_port_open_connections{" + busy + "} 2",
             "tarvel_port_bytes_total{" + busy + R"(,direction="up"} 4096)",
             "tarvel_port_bytes_total{" + busy + R"(,direction="down"} 1048576)",
             "tarvel_port_upstream_failures_total{" + busy + "} 3",
             "tarvel_port_latency_seconds{" + busy + "} 0.085",
             "tarvel_port_up{" + busy + "} 1",
             "tarvel_port_up{" + idle + "} 0",
             std::string("tarvel_bound_ports 2"),
             std::string("tarvel_remaining_ips 48"),
             std::string("tarvel_signed_in 1"),
             std::string(R"(tarvel_local_api_requests_total{path="/api/status",code="200"} 5)"),
             std::string(R"(tarvel_local_api_requests_total{path="other",code="404"} 1)"),
             std::string(R"(tarvel_service_requests_total{kind="heartbeat",outcome="ok"} 7)"),
             std::string("tarvel_heartbeat_last_success_timestamp_seconds 1766000000.5"),
             std::string("process_cpu_seconds_total 1.25"),
             std::string("process_resident_memory_bytes 52428800"),
             std::string("process_open_fds 42"),
             std::string("process_max_fds 1024"),
         }) {
        EXPECT_TRUE(Has(samples, line)) << line << "\nnot in:\n" << text;
    }
    // A port without a known latency has no latency sample rather than a made-up one.
    EXPECT_EQ(text.find("tarvel_port_latency_seconds{" + idle), std::string::npos);

    const auto verdict = tarvel::testing::PromtoolCheckMetrics(text);
    // A shell returns 127 for a command it cannot find; stopping here keeps a missing tool from
    // looking like a fault in the text.
    ASSERT_NE(verdict.status, 127) << "promtool is missing: scripts/install-deps.sh installs it";
    EXPECT_EQ(verdict.status, 0) << verdict.output << "\n" << text;
    EXPECT_EQ(verdict.output, "");
}

TEST(MetricsExposition, AClientWithNothingBoundOrKnownStillPasses) {
    forwarding::MetricsSnapshot empty;
    const std::string text = forwarding::RenderMetrics(empty);
    const auto samples = Samples(text);
    EXPECT_TRUE(Has(samples, "tarvel_bound_ports 0"));
    EXPECT_TRUE(Has(samples, "tarvel_signed_in 0"));
    EXPECT_TRUE(Has(samples, "tarvel_heartbeat_last_success_timestamp_seconds 0"));
    // This searches the full text, not the samples, so the HELP and TYPE lines of the series must
    // be absent as well.
    EXPECT_EQ(text.find("tarvel_remaining_ips "), std::string::npos);  // not known yet: no sample
    const auto verdict = tarvel::testing::PromtoolCheckMetrics(text);
    EXPECT_EQ(verdict.status, 0) << verdict.output << "\n" << text;
}

TEST(MetricsExposition, PortIsUpWhileItsRelayListensAndItsProxyDidNotFailLast) {
    struct Case {
        const char* name;
        bool listening, proxyDown;
        bool up;
    };
    // Starting from the good case, each of the other two turns one condition bad, which shows that
    // either alone takes the port down.
    for (const Case& c : {Case{"listening, proxy fine", true, false, true},
                          Case{"listening, proxy failed last", true, true, false},
                          Case{"relay not listening", false, false, false}}) {
        LivePort p = Port("30000", c.listening);
        p.engine.proxyDown = c.proxyDown;
        EXPECT_EQ(forwarding::PortUp(p), c.up) << c.name;
    }
}

TEST(MetricsExposition, LatencyComesFromTheTestFirstThenTheRelaysHandshake) {
    forwarding::MetricsSnapshot s;
    // The first port has both sources, and its test's 120 ms win over the handshake's 40. The
    // second has a failed test, whose 0 ms must not be shown, so its handshake's 250 ms count. The
    // third has neither.
    LivePort tested = Port("30000", true), failedTest = Port("30001", true), untested = Port("30002", true);
    tested.latency = forwarding::LatencyResult{true, 120, ""};
    tested.engine.handshakeMs = 40;
    failedTest.latency = forwarding::LatencyResult{false, 0, "proxy unreachable"};
    failedTest.engine.handshakeMs = 250;
    s.ports = {tested, failedTest, untested};
    const auto samples = Samples(forwarding::RenderMetrics(s));
    EXPECT_TRUE(Has(samples, R"(tarvel_port_latency_seconds{listen="127.0.0.1:30000",proxy="203.0.113.7:1080",country="Japan"} 0.12)"));
    EXPECT_TRUE(Has(samples, R"(tarvel_port_latency_seconds{listen="127.0.0.1:30001",proxy="203.0.113.7:1080",country="Japan"} 0.25)"));
    // Exactly two samples prove that the third port has none, without spelling out its labels.
    EXPECT_EQ(std::count_if(samples.begin(), samples.end(),
                            [](const std::string& l) { return l.rfind("tarvel_port_latency_seconds{", 0) == 0; }),
              2);
}

TEST(ProcessStats, ReadsTheKernelsFieldsAndThisProcess) {
    // comm may hold spaces and parentheses; utime 14, stime 15, starttime 22, vsize 23, rss 24.
    const std::string stat = "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 3 0 "
                             "12345 104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
    const std::string system = "cpu  1 2 3\nintr 5\nbtime 1766000000\nprocesses 9\n";
    // With 100 ticks a second and pages of 4096 bytes, (250 + 150) / 100 gives 4 CPU seconds, and
    // start tick 12345 is 123.45 seconds after the boot time in btime.
    const auto s = platform::ParseProcessStat(stat, system, 100, 4096);
    ASSERT_TRUE(s.has_value());
    EXPECT_DOUBLE_EQ(s->cpuSeconds, 4.0);
    EXPECT_DOUBLE_EQ(s->startTimeSeconds, 1766000000 + 123.45);
    EXPECT_EQ(s->virtualBytes, 104857600u);
    EXPECT_EQ(s->residentBytes, 2560u * 4096u);
    // A line that ends before the needed fields, or system text without btime, gives no result at
    // all rather than a partly filled one.
    EXPECT_FALSE(platform::ParseProcessStat("4242 (cut short) S 1 2", system, 100, 4096));
    EXPECT_FALSE(platform::ParseProcessStat(stat, "cpu 1 2 3\n", 100, 4096));

    const auto self = platform::ReadProcessStats();
    ASSERT_TRUE(self.has_value());
    EXPECT_GT(self->residentBytes, 0u);
    // Expects at least the three standard streams to be open.
    EXPECT_GE(self->openDescriptors, 3u);
    // Seconds since boot would fall far below this bound, so it shows that the boot time was
    // added.
    EXPECT_GT(self->startTimeSeconds, 1.5e9);
}

TEST(EngineState, ReadsTheRefusedAndFailureCountsAndSkipsMalformedLines) {
    // Fields are separated by tabs, and an empty error text still takes up its place: the first
    // row has 12 fields, the third only 9. The last two rows each spoil one thing, and must not
    // cost the good rows before them.
    const auto all = forwarding::ParseEngineState(
        "127.0.0.1\t30000\t1\t5\t100\t2000\t40\t0\t0\t\t0\t0\n"
        "127.0.0.1\t30001\t0\t2\t10\t20\t-1\t1766000000100\t7\tupstream proxy unreachable\t2\t1\n"
        "127.0.0.1\t30002\t0\t0\t0\t0\t-1\t0\t\n"              // too few fields: skipped
        "127.0.0.1\t30003\t0\t0\t0\t0\t-1\t0\t0\t\tmany\t0\n");  // malformed count: skipped
    // Checked with ASSERT because the at() calls below need both ports to be there.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_FALSE(all.at(30000).proxyDown);
    EXPECT_TRUE(all.at(30001).proxyDown);
    EXPECT_EQ(all.at(30001).failures, 2u);
    EXPECT_EQ(all.at(30001).refused, 7u);
    EXPECT_EQ(all.at(30001).lastError, "upstream proxy unreachable");
    EXPECT_EQ(all.count(30002), 0u);
    EXPECT_EQ(all.count(30003), 0u);
}
