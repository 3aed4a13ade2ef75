// The bind menu's port list of the forwarding session over real sockets: a row chosen from the
// list becomes the chosen port, and whether that port was in use is kept for each choice. No
// engine lies beside the tests, so every relay fails, and its failure line in the log tells
// whether the chosen port was in use when it was chosen.
#include "forwarding/forwarding_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "forwarding/port_table.h"
#include "forwarding/saved_forwards.h"
#include "platform/dynlib.h"
#include "platform/port_tables.h"
#include "port_probe.h"

using namespace tarvel::forwarding;
using tarvel::testing::CHeldSocket;
using tarvel::testing::FindFreeBlock;

namespace {

// The model side of the session for a port range; no service behind it.
class CRangeModel : public IForwardingModel {
public:
    CRangeModel(uint16_t first, int count) : first_(first), count_(count) {}
    void Request(RequestKind, const TextMap&) override {}
    // The whitelist answer names the proxy account, so a bind goes as far as starting its relay.
    std::string GetValue(RequestKind kind, ValueMode, const std::string&) override {
        if (kind != RequestKind::kWhitelistList) return {};
        return R"({"code":200,"data":)" +
               WriteForwardRecords({{{"product_type", "25"}, {"username", "u"}, {"password", "p"}}}) + "}";
    }
    void SaveForward(const std::string&, const TextMap&) override {}
    void RestoreSavedForwards() override {}
    void AnswerLocalApi(const std::string&, int, const std::string&) override {}
    bool LocalApiAwaited(const std::string&) override { return true; }
    std::string FirstFreePort() override {
        for (const auto& [port, free] : ScanPorts(first_, RangeEnd(first_, count_))) {
            if (free) return std::to_string(port);
        }
        return {};
    }
    void ApplyPortEntry(const TextMap&) override {}
    std::string LocalIp() override { return "127.0.0.1"; }
    std::string LocalApiAddress() override { return {}; }
    uint16_t FirstPort() override { return first_; }
    int PortCount() override { return count_; }

private:
    uint16_t first_;
    int count_;
};

SessionCallbacks WithASelectedProxy() {
    SessionCallbacks callbacks;
    callbacks.selectedProxyRecord = [] {
        return OneRecordJson({{"ip", "192.0.2.10"}, {"port", "1080"}, {"country_name_en", "Peru"}});
    };
    return callbacks;
}

struct RelayFailure {
    bool logged = false;          // a relay on the port was tried and failed
    bool markedInUse = false;     // its line says the port was in use when it was chosen
};

// What the log says about a relay on port while step runs (no logger runs: lines go to standard
// error).
template <typename Step>
RelayFailure RelayFailureOn(uint16_t port, Step step) {
    ::testing::internal::CaptureStderr();
    step();
    const std::string log = ::testing::internal::GetCapturedStderr();
    const size_t at = log.find("relay on 127.0.0.1:" + std::to_string(port) + " not started, result ");
    if (at == std::string::npos) return {};
    const std::string line = log.substr(at, log.find('\n', at) - at);
    return {true, line.find(" (the port was in use when it was chosen)") != std::string::npos};
}

void ExpectNoEngine() {
    ASSERT_FALSE(std::filesystem::exists(tarvel::platform::LibraryPath("tarvelProxy")))
        << "an engine beside the tests would start the relays these tests need to fail";
}

TEST(ForwardingSessionPortList, EachChoiceKeepsWhetherItsPortWasInUse) {
    const uint16_t first = FindFreeBlock(4);
    CHeldSocket held(SOCK_STREAM, first + 2);  // another program's port in the range
    ASSERT_TRUE(held.Ok());
    CRangeModel model(first, 4);
    CForwardingSession session(model, WithASelectedProxy());
    ASSERT_NO_FATAL_FAILURE(ExpectNoEngine());
    session.OpenBindMenu();
    ASSERT_EQ(session.PortMenuRows().at(2), std::to_string(first + 2) + "(已用)");

    struct Step {
        int row;  // -1: "Connect" (first free port)
        uint16_t port;
        bool tried;  // a relay was tried on port
        bool inUse;
    } steps[] = {
        {2, static_cast<uint16_t>(first + 2), true, true},
        {1, static_cast<uint16_t>(first + 1), true, false},  // a free port after a used one is not marked
        {2, static_cast<uint16_t>(first + 2), true, true},
        {-1, first, true, false},                            // "Connect" takes the first free port
        {7, first, false, false},                            // a row past the list changes nothing
    };
    for (const Step& step : steps) {
        const RelayFailure failure = RelayFailureOn(step.port, [&] {
            if (step.row < 0) {
                session.ConnectSelected(false);
            } else {
                session.ChoosePortFromList(static_cast<size_t>(step.row));
            }
        });
        EXPECT_EQ(session.ChosenPort(), std::to_string(step.port)) << "row " << step.row;
        EXPECT_EQ(failure.logged, step.tried) << "row " << step.row;
        EXPECT_EQ(failure.markedInUse, step.inUse) << "row " << step.row;
    }
}

TEST(ForwardingSessionPortList, TheMenuLooksOnceWhileItsRowsAreReadAgainAndAgain) {
    const uint16_t first = FindFreeBlock(6);
    CRangeModel model(first, 6);
    CForwardingSession session(model, WithASelectedProxy());
    ASSERT_NO_FATAL_FAILURE(ExpectNoEngine());
    const uint64_t before = tarvel::platform::PortTableLooks();
    EXPECT_EQ(session.OpenBindMenu(), "Forword 30000-30005");
    // A port taken after the menu opened shows as the menu saw it: the list is that one look.
    CHeldSocket held(SOCK_STREAM, static_cast<uint16_t>(first + 1));
    ASSERT_TRUE(held.Ok());
    for (int repaint = 0; repaint < 50; ++repaint) {
        ASSERT_EQ(session.PortMenuRows().size(), 6u);
        EXPECT_EQ(session.PortMenuRows()[1], std::to_string(first + 1) + "(空闲)");
    }
    EXPECT_EQ(tarvel::platform::PortTableLooks() - before, 1u);
    // Choosing a row looks at that port now.
    const RelayFailure failure = RelayFailureOn(static_cast<uint16_t>(first + 1), [&] { session.ChoosePortFromList(1); });
    EXPECT_TRUE(failure.logged);
    EXPECT_TRUE(failure.markedInUse);
    session.OpenBindMenu();
    EXPECT_EQ(session.PortMenuRows()[1], std::to_string(first + 1) + "(已用)");
}

}  // namespace
