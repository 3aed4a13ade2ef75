/*
 * Checks the port table at two levels: the pure walk over given lists of used ports, and the table
 * that reads the system's live sockets. The live tests take a free block from FindFreeBlock,
 * occupy chosen ports with CHeldSocket, send changes made by Used through ApplyEntry or
 * ApplyEntries, and compare what SnapshotTable returns. The system decides whether a port is used;
 * a change only adds details to a port that really is. A range given to SetRange shows in the
 * snapshot after the next apply, so the tests apply something before they look.
 */
#include "forwarding/port_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "port_probe.h"

using namespace tarvel::forwarding;
using tarvel::testing::CHeldSocket;
using tarvel::testing::FindFreeBlock;

namespace {

// Keeps the order of the table, so a comparison with PortTexts checks the sorting as well as which
// ports are there.
std::vector<std::string> PortsOf(const std::vector<PortEntry>& entries) {
    std::vector<std::string> ports;
    for (const auto& e : entries) ports.push_back(e.port);
    return ports;
}

// The sum is an int, so it would not wrap at 65536 as a uint16_t would.
std::vector<std::string> PortTexts(uint16_t first, int count) {
    std::vector<std::string> ports;
    for (int i = 0; i < count; ++i) ports.push_back(std::to_string(first + i));
    return ports;
}

// A change as a map of texts. In the stored PortEntry, localIp comes first, then port, state,
// bindIp and city.
std::map<std::string, std::string> Used(uint16_t port, const std::string& bindIp) {
    return {{"port", std::to_string(port)}, {"state", "Used"}, {"bindIp", bindIp},
            {"localIp", "127.0.0.1"}, {"city", "Japan"}};
}

// The pointer leads into the vector passed in and is valid only as long as that vector; null means
// that no entry has this port.
const PortEntry* EntryFor(const std::vector<PortEntry>& entries, uint16_t port) {
    for (const auto& e : entries) {
        if (e.port == std::to_string(port)) return &e;
    }
    return nullptr;
}

}  // namespace

// The end is exclusive and the walk wraps after 65535: from 65534 to 2 it visits 65534, 65535, 0
// and 1, which the map then sorts from 0. Equal bounds give an empty result, not the full circle,
// even when the port itself is in use. A port in either list is not free, and a repeated one does
// no harm.
TEST(ScanPortLists, WalksSixteenBitRangesAgainstBothTables) {
    struct Case {
        uint16_t first, end;
        std::vector<uint16_t> tcp, udp;
        PortAvailability expected;
    };
    const std::vector<Case> cases = {
        {100, 100, {100}, {}, {}},
        {100, 104, {101, 101}, {103}, {{100, true}, {101, false}, {102, true}, {103, false}}},
        {65534, 2, {0}, {65535}, {{0, false}, {1, true}, {65534, true}, {65535, false}}},
        {7, 9, {}, {}, {{7, true}, {8, true}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScanPortLists(c.first, c.end, c.tcp, c.udp), c.expected) << c.first << ".." << c.end;
    }
}

TEST(ScanPorts, SeesListeningConnectedAndUdpOnlySockets) {
    const uint16_t base = FindFreeBlock(4);
    CHeldSocket listener(SOCK_STREAM, base);
    CHeldSocket udp(SOCK_DGRAM, static_cast<uint16_t>(base + 2));
    ASSERT_TRUE(listener.Ok() && udp.Ok());

    // A connected (not listening) socket: its ephemeral local port counts as used.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(base);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake into the listener's backlog, so the connection stands
    // without anyone calling accept.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // getsockname has overwritten addr, which held the listener's address, with the local end that
    // the kernel chose.
    const uint16_t ephemeral = ntohs(addr.sin_port);

    const auto scan = ScanPorts(base, static_cast<uint16_t>(base + 4));
    // The listener takes base and the UDP socket base + 2; the ports between and after them stay
    // free.
    EXPECT_EQ(scan, (PortAvailability{{base, false}, {base + 1, true}, {base + 2, false}, {base + 3, true}}));
    EXPECT_EQ(ScanPorts(ephemeral, static_cast<uint16_t>(ephemeral + 1)).at(ephemeral), false);
    ::close(fd);
}

TEST(PortCount, StoredCountBoundsAndRangeLimits) {
    // A stored count is taken only from 1501 to 30000; 1500 and below, like anything above 30000,
    // gives no value.
    const std::vector<std::pair<int, std::optional<int>>> stored = {
        {0, std::nullopt}, {1500, std::nullopt}, {1501, 1501}, {30000, 30000}, {30001, std::nullopt}, {-5, std::nullopt}};
    for (const auto& [value, accepted] : stored) EXPECT_EQ(AcceptStoredPortCount(value), accepted) << value;

    for (int typed : {-1, 30001}) EXPECT_FALSE(AcceptTypedPortCount(typed)) << typed;
    // A typed count has a wider range than a stored one: 0 to 30000, with 60 and 1500 accepted
    // here although a stored 1500 is not.
    for (int typed : {0, 60, 1500, 30000}) EXPECT_TRUE(AcceptTypedPortCount(typed)) << typed;
    EXPECT_EQ(ClampPortCount(30000, -1), 0);
    EXPECT_EQ(ClampPortCount(30000, 30000), 30000);
    // The count is cut so that the end still fits 16 bits: 65535 - 30000 = 35535, and
    // RangeEnd(30000, 35535) is then exactly 65535.
    EXPECT_EQ(ClampPortCount(30000, 40000), 35535);
    EXPECT_EQ(RangeEnd(30000, 30000), 60000);
    EXPECT_EQ(RangeEnd(30000, 35535), 65535);

    CPortUsedFree table;
    table.SetRange(30000, 30000);
    // 30000 ports from 30000 end at 60000, which is exclusive, so the last key is 59999.
    EXPECT_EQ(table.ScanAndFill().rbegin()->first, 59999);
    table.SetRange(30000, 0);
    EXPECT_TRUE(table.ScanAndFill().empty());
    // An empty range has no free port, which the table reports as an empty text.
    EXPECT_EQ(table.FirstFreePort(), "");
}

TEST(CPortUsedFree, FirstFreePortSkipsTakenPortsAndFillsOnce) {
    const uint16_t base = FindFreeBlock(8);
    CHeldSocket first(SOCK_STREAM, base);
    CHeldSocket second(SOCK_STREAM, static_cast<uint16_t>(base + 1));
    ASSERT_TRUE(first.Ok() && second.Ok());

    CPortUsedFree table(base, 8);
    // The first call fills the table as a side effect; the snapshot below relies on that.
    EXPECT_EQ(table.FirstFreePort(), std::to_string(base + 2));
    const auto filled = table.SnapshotTable();
    ASSERT_EQ(PortsOf(filled), PortTexts(base, 8));
    // An entry filled from the system alone has the loopback address and the state but no bindIp
    // or city.
    EXPECT_EQ(filled[0], (PortEntry{"127.0.0.1", std::to_string(base), "Used", "", ""}));
    EXPECT_EQ(filled[2].state, "Free");

    // A UDP-only user of the next port is skipped too; the table itself is not filled again.
    CHeldSocket udp(SOCK_DGRAM, static_cast<uint16_t>(base + 2));
    ASSERT_TRUE(udp.Ok());
    // The answer comes from a fresh look at the system, although the stored entry for base + 2
    // still says "Free".
    EXPECT_EQ(table.FirstFreePort(), std::to_string(base + 3));
    EXPECT_EQ(table.SnapshotTable(), filled);
    // Filling works only on an empty table; this one has entries, so the given scan is ignored.
    table.FillTable({{base, true}});
    EXPECT_EQ(table.SnapshotTable(), filled);
}

TEST(CPortUsedFree, ApplyEntryTakesTheSystemsWordForFreePorts) {
    const uint16_t base = FindFreeBlock(10);
    CHeldSocket relay(SOCK_STREAM, static_cast<uint16_t>(base + 3));
    ASSERT_TRUE(relay.Ok());
    CPortUsedFree table(base, 10);

    // Applying to an empty table fills it first.
    table.ApplyEntry(Used(base + 3, "203.0.113.7"));
    table.ApplyEntry(Used(base + 5, "203.0.113.8"));  // nobody listens there
    table.ApplyEntry(Used(base + 40, "203.0.113.9"));  // outside the range
    auto entries = table.SnapshotTable();
    ASSERT_EQ(PortsOf(entries), PortTexts(base, 10));
    EXPECT_EQ(*EntryFor(entries, base + 3),
              (PortEntry{"127.0.0.1", std::to_string(base + 3), "Used", "203.0.113.7", "Japan"}));
    // The change said "Used", but the system shows no socket there, so the state is "Free" and the
    // address and city of the change are dropped.
    EXPECT_EQ(*EntryFor(entries, base + 5), (PortEntry{"127.0.0.1", std::to_string(base + 5), "Free", "", ""}));

    // The relay went away: the next entry applied for that port reports it free again, and a
    // reset rebuilds every entry from the system alone.
    relay.Close();
    // No connection was ever made to this listener, so closing it frees the port at once and
    // leaves nothing waiting in the system's tables.
    table.ApplyEntry(Used(base + 3, "203.0.113.7"));
    EXPECT_EQ(EntryFor(table.SnapshotTable(), base + 3)->state, "Free");
    CHeldSocket other(SOCK_STREAM, static_cast<uint16_t>(base + 6));
    table.ResetTable();
    EXPECT_EQ(*EntryFor(table.SnapshotTable(), base + 6),
              (PortEntry{"127.0.0.1", std::to_string(base + 6), "Used", "", ""}));
}

TEST(CPortUsedFree, ApplyEntryResizesToTheRangeKeepingOldEntries) {
    // The default range of the client: 30000 upward. Some of these ports may be busy on the
    // machine; the test only relies on a port it holds itself.
    PortAvailability scan = ScanPorts(30000, 31500);
    uint16_t held = 0;
    for (const auto& [port, free] : scan) {
        // Above 30100 the port lies inside the range of 1500 ports but outside the range of 60
        // that the test shrinks to at the end.
        if (free && port > 30100) {
            held = port;
            break;
        }
    }
    ASSERT_NE(held, 0);
    CHeldSocket relay(SOCK_STREAM, held);
    ASSERT_TRUE(relay.Ok());

    CPortUsedFree table(30000, 60);
    table.SetRange(30000, 1500);
    table.ApplyEntry(Used(held, "198.51.100.1"));
    ASSERT_EQ(table.SnapshotTable().size(), 1500u);

    table.SetRange(30000, 1600);
    // 31550 lies past the old last port 31499 and inside the new range, which ends at 31599.
    // Applying it adds the missing ports and keeps what was stored for the held one.
    table.ApplyEntry(Used(31550, "198.51.100.2"));
    auto entries = table.SnapshotTable();
    EXPECT_EQ(PortsOf(entries), PortTexts(30000, 1600));
    EXPECT_EQ(EntryFor(entries, held)->bindIp, "198.51.100.1");

    table.SetRange(30000, 60);
    table.ApplyEntry(Used(held, "198.51.100.3"));  // now outside the range: nothing to change
    // The change itself had no entry to go to, yet applying it still cut the table down to the new
    // range.
    EXPECT_EQ(PortsOf(table.SnapshotTable()), PortTexts(30000, 60));
}

// As texts, "10001" sorts before "9990", so the table has to order by number. The range runs from
// 9990 to 10009 and then grows to 10014, which must join at the end.
TEST(CPortUsedFree, OrderIsNumericAcrossDigitCounts) {
    CPortUsedFree table(9990, 20);
    table.ApplyEntry(Used(10001, "192.0.2.1"));
    EXPECT_EQ(PortsOf(table.SnapshotTable()), PortTexts(9990, 20));
    table.SetRange(9990, 25);
    table.ApplyEntry(Used(9995, "192.0.2.2"));
    EXPECT_EQ(PortsOf(table.SnapshotTable()), PortTexts(9990, 25));
}

TEST(CPortUsedFree, ApplyEntriesEqualsApplyingOneAfterAnother) {
    const uint16_t base = FindFreeBlock(12);
    CHeldSocket relayA(SOCK_STREAM, static_cast<uint16_t>(base + 2));
    CHeldSocket relayB(SOCK_STREAM, static_cast<uint16_t>(base + 7));
    CHeldSocket udp(SOCK_DGRAM, static_cast<uint16_t>(base + 9));
    ASSERT_TRUE(relayA.Ok() && relayB.Ok() && udp.Ok());
    const std::vector<std::map<std::string, std::string>> changes = {
        Used(base + 2, "203.0.113.1"),
        Used(base + 4, "203.0.113.2"),   // the system says free: stored "Free"
        Used(base + 7, "203.0.113.3"),
        Used(base + 50, "203.0.113.4"),  // outside the range
        Used(base + 7, "203.0.113.5"),   // the same port again: the later change wins
        {{"port", std::to_string(base + 9)}, {"state", "Used"}},  // missing keys: empty texts
        {{"port", "0" + std::to_string(base + 2)}, {"state", "Used"}},  // not a port text of the table
    };
    // Fresh tables, and tables whose range grew or shrank since they were filled.
    const struct {
        int filledCount, count;
    } cases[] = {{0, 12}, {12, 12}, {8, 12}, {12, 6}};
    for (const auto& c : cases) {
        // Both tables read the system's sockets: another program may take or leave a port of the
        // block between their looks, so only a difference that stays over three tries counts.
        std::vector<PortEntry> entries, oneByOne;
        for (int attempt = 0; attempt < 3; ++attempt) {
            CPortUsedFree one(base, 12), batch(base, 12);
            if (c.filledCount > 0) {
                for (CPortUsedFree* t : {&one, &batch}) {
                    t->SetRange(base, c.filledCount);
                    // An empty change names no port, so this only fills both tables at the first
                    // range.
                    t->ApplyEntry({});
                }
            }
            one.SetRange(base, c.count);
            batch.SetRange(base, c.count);
            for (const auto& change : changes) one.ApplyEntry(change);
            batch.ApplyEntries(changes);
            entries = batch.SnapshotTable();
            oneByOne = one.SnapshotTable();
            // Equal results end the tries early; after three differing tries the last pair goes to
            // the expectations below.
            if (entries == oneByOne) break;
        }
        EXPECT_EQ(entries, oneByOne) << c.filledCount << " -> " << c.count;
        EXPECT_EQ(PortsOf(entries), PortTexts(base, c.count));
        // With six ports, base + 7 and base + 9 lie outside the range and have no entry to look
        // at.
        if (c.count > 9) {
            EXPECT_EQ(EntryFor(entries, base + 7)->bindIp, "203.0.113.5");
            EXPECT_EQ(*EntryFor(entries, base + 9), (PortEntry{"", std::to_string(base + 9), "Used", "", ""}));
        }
        EXPECT_EQ(EntryFor(entries, base + 4)->state, "Free");
        // Had the port text with the leading zero been taken for base + 2, its change without a
        // bindIp would have blanked this address.
        EXPECT_EQ(EntryFor(entries, base + 2)->bindIp, "203.0.113.1");
    }
}
