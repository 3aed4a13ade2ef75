// The pump's error paths over real sockets: the engine runs in this process, its relay goes
// through microsocks to an origin of our own, and one socket call of the pump fails on purpose.
// A failure the pump cannot get past closes both sides of that tunnel; one it can (an interrupted
// call, a socket that would block, a socket that refuses splice) leaves every byte intact. Either
// way the listener serves the next client and no descriptor is left behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "common/stderr_capture.h"
#include "common/swallowed.h"
#include "engine.h"
#include "pump_faults.h"
#include "relay_fixture.h"

namespace tarvel::enginetest {
namespace {

using engine::PumpCall;

const std::string kUser = "pump";
const std::string kPass = "fault-pass";
// At least four splice calls each way (a pipe holds at most 1 MiB): the cases below fail no later
// call than the fifth of its kind, so each fault fires whatever the socket buffers.
constexpr size_t kBytes = 4u << 20;

size_t OpenFds() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n - 3;  // ".", ".." and the folder's own descriptor
}

// Waits until at most limit descriptors are open; returns the count then (or at the time-out).
size_t SettledFds(size_t limit) {
    size_t n = OpenFds();
    for (int i = 0; i < 300 && n > limit; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = OpenFds();
    }
    return n;
}

enum class Outcome { Intact, Corrupt, Ended, Stalled };

std::string Name(Outcome o) {
    switch (o) {
    case Outcome::Intact: return "intact";
    case Outcome::Corrupt: return "corrupt";
    case Outcome::Ended: return "ended";
    case Outcome::Stalled: return "stalled";
    }
    return "?";
}

// Reads one answer of kBytes pattern bytes: Intact when all arrived in order, Ended when the relay
// closed (end or reset) before, Stalled when nothing came for 3 s.
Outcome ReadAnswer(int fd) {
    std::string data;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) != 1) return Outcome::Stalled;
        char buf[65536];
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return Outcome::Ended;
        data.append(buf, size_t(r));
        const size_t head = data.find("\r\n\r\n");
        if (head != std::string::npos && data.size() >= head + 4 + kBytes) {
            CPattern pattern;
            return data.size() == head + 4 + kBytes && pattern.Check(data.data() + head + 4, kBytes) ? Outcome::Intact
                                                                                                      : Outcome::Corrupt;
        }
    }
}

// One download through the relay: in a SOCKS5 tunnel, or as an absolute-URI request.
Outcome Fetch(int relay, int origin, bool absolute) {
    CClient c(relay, 5000);
    if (!c.Connected()) return Outcome::Ended;
    const std::string host = "127.0.0.1:" + std::to_string(origin);
    const std::string path = "/bytes?n=" + std::to_string(kBytes);
    if (absolute) {
        if (!c.Send("GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) return Outcome::Ended;
    } else {
        if (Socks5Connect(c, "127.0.0.1", origin) != 0) return Outcome::Ended;
        if (!c.Send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) return Outcome::Ended;
    }
    return ReadAnswer(c.Fd());
}

struct Case {
    const char* name;
    bool absolute;  // absolute-URI request (answer heads are copied) or SOCKS5 tunnel (spliced)
    PumpCall call;
    uint64_t nth;
    int error;  // 0: the call throws
    Outcome expected;
};

TEST(EnginePump, EachFailingSocketCallEndsItsTunnelAndNothingLeaks) {
    COrigin origin("P");
    CMicrosocks socks(kUser, kPass);
    const std::string listenPort = std::to_string(FreePort());
    const std::string upstreamPort = std::to_string(socks.port);
    engine::StartRequest start{kUser, kPass, "127.0.0.1", upstreamPort, "127.0.0.1", listenPort};
    ASSERT_EQ(engine::StartRelay(start), engine::kStarted);
    const int relay = std::stoi(listenPort);

    // Warm: the engine's threads, pooled pipes and the origin's listeners exist from here on.
    ASSERT_EQ(Fetch(relay, origin.Port(), false), Outcome::Intact);
    ASSERT_EQ(Fetch(relay, origin.Port(), true), Outcome::Intact);
    size_t baseline = OpenFds();
    for (int i = 0; i < 20; ++i) {  // the last closes of the warm-up may still be on their way
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        baseline = std::min(baseline, OpenFds());
    }

    const Case cases[] = {
        {"tunnel: splice in reset", false, PumpCall::kSpliceIn, 3, ECONNRESET, Outcome::Ended},
        {"tunnel: splice in, no memory", false, PumpCall::kSpliceIn, 5, ENOMEM, Outcome::Ended},
        {"tunnel: splice out, broken pipe", false, PumpCall::kSpliceOut, 3, EPIPE, Outcome::Ended},
        {"tunnel: splice out reset", false, PumpCall::kSpliceOut, 5, ECONNRESET, Outcome::Ended},
        {"tunnel: splice in throws", false, PumpCall::kSpliceIn, 4, 0, Outcome::Ended},
        {"tunnel: splice in interrupted", false, PumpCall::kSpliceIn, 3, EINTR, Outcome::Intact},
        {"tunnel: splice out interrupted", false, PumpCall::kSpliceOut, 3, EINTR, Outcome::Intact},
        {"tunnel: splice out would block", false, PumpCall::kSpliceOut, 5, EAGAIN, Outcome::Intact},
        {"tunnel: splice refused, copied instead", false, PumpCall::kSpliceIn, 3, EINVAL, Outcome::Intact},
        {"tunnel: splice out invalid", false, PumpCall::kSpliceOut, 3, EINVAL, Outcome::Ended},
        {"absolute: answer head recv reset", true, PumpCall::kRecv, 1, ECONNRESET, Outcome::Ended},
        {"absolute: answer head send, broken pipe", true, PumpCall::kSend, 1, EPIPE, Outcome::Ended},
        {"absolute: answer head send throws", true, PumpCall::kSend, 1, 0, Outcome::Ended},
        {"absolute: answer head recv interrupted", true, PumpCall::kRecv, 1, EINTR, Outcome::Intact},
        {"absolute: answer body splice in reset", true, PumpCall::kSpliceIn, 4, ECONNRESET, Outcome::Ended},
        {"absolute: answer body splice out interrupted", true, PumpCall::kSpliceOut, 2, EINTR, Outcome::Intact},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t swallowed = common::SwallowedExceptions();
        Outcome got = Outcome::Stalled;
        bool unfired = true;
        const std::string err = testing::CaptureStderr([&] {
            engine::ArmPumpFault(c.call, c.nth, c.error);
            got = Fetch(relay, origin.Port(), c.absolute);
            unfired = engine::DisarmPumpFault();
            if (c.error == 0)
                for (int i = 0; i < 300 && common::SwallowedExceptions() == swallowed; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        EXPECT_FALSE(unfired) << "the fault never fired";
        EXPECT_EQ(Name(got), Name(c.expected));
        if (c.error == 0) {
            EXPECT_EQ(common::SwallowedExceptions(), swallowed + 1);
            EXPECT_NE(err.find("tarvel: exception in a relay thread's run loop: injected pump failure\n"),
                      std::string::npos)
                << err;
        } else {
            EXPECT_EQ(common::SwallowedExceptions(), swallowed);
        }
        EXPECT_LE(SettledFds(baseline), baseline);
        EXPECT_EQ(Name(Fetch(relay, origin.Port(), c.absolute)), Name(Outcome::Intact)) << "the next client";
        EXPECT_LE(SettledFds(baseline), baseline);
    }
    EXPECT_EQ(engine::StopRelay("127.0.0.1", listenPort), 0);
}

}  // namespace
}  // namespace tarvel::enginetest
