// The table of local forwarding ports: one entry per port of the range [firstPort, firstPort + count),
// saying whether the port is free or used and, for a port the client relays from, which proxy it
// relays to. Free/used states always come from a fresh look at the machine's TCP and UDP tables.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::forwarding {

inline constexpr const char* kStateFree = "Free";
inline constexpr const char* kStateUsed = "Used";
inline constexpr const char* kLoopback = "127.0.0.1";

struct PortEntry {
    std::string localIp, port, state, bindIp, city;
    bool operator==(const PortEntry&) const = default;
};

// Port -> free flag (true when the port is in neither the TCP nor the UDP table of the machine).
using PortAvailability = std::map<uint16_t, bool>;

// Walks p = first, first + 1, ... while p != end, in 16-bit arithmetic (so the walk wraps from
// 65535 to 0); end is exclusive and first == end gives an empty map. Reads each system table once.
PortAvailability ScanPorts(uint16_t first, uint16_t end);
// The same walk over port lists already read (sorted ascending).
PortAvailability ScanPortLists(uint16_t first, uint16_t end, const std::vector<uint16_t>& tcp,
                               const std::vector<uint16_t>& udp);

// Range defaults and the bounds of the port count.
inline constexpr uint16_t kDefaultFirstPort = 30000;
inline constexpr int kDefaultPortCount = 1500;
inline constexpr int kInitialTableCount = 60;
// A stored count ("config.dat" [PortNumber] n) is accepted only within these bounds.
inline constexpr int kMinStoredPortCount = 1501;
inline constexpr int kMaxStoredPortCount = 30000;

// The stored count when it lies within the bounds above; nullopt means "keep the current count".
std::optional<int> AcceptStoredPortCount(int stored);
// A count typed on the settings page: 0 (an empty range) up to the stored maximum; negative and
// larger counts are refused.
inline bool AcceptTypedPortCount(int count) { return count >= 0 && count <= kMaxStoredPortCount; }
// A count the range can hold: at least 0 and at most the number of ports from first to 65534.
int ClampPortCount(uint16_t first, int count);
// End port of the range, first + count truncated to 16 bits.
uint16_t RangeEnd(uint16_t first, int count);

class CPortUsedFree {
public:
    explicit CPortUsedFree(uint16_t firstPort = kDefaultFirstPort, int count = kInitialTableCount);

    // Copies the model's range in; ApplyEntry, ResetTable and FirstFreePort use the last values.
    // The count is clamped with ClampPortCount.
    void SetRange(uint16_t firstPort, int count);
    uint16_t FirstPort() const;
    int Count() const;

    // Only when the table has no entries: one entry per port of the map, ascending.
    void FillTable(const PortAvailability& availability);
    // Records one port's new state from a map with "port", "state", "bindIp", "localIp", "city".
    // A port that the system reports free is stored "Free" whatever the map says. When the
    // number of entries differs from the range, the table is first resized to the range.
    void ApplyEntry(const std::map<std::string, std::string>& e);
    // Several changes with one look at the system: the same result as applying them one after
    // the other while nothing else changes the system's tables.
    void ApplyEntries(const std::vector<std::map<std::string, std::string>>& changes);
    // Rebuilds every entry from a fresh scan of the range.
    void ResetTable();
    std::vector<PortEntry> SnapshotTable() const;
    // Scans the range, fills the table when it is empty and returns the lowest free port as
    // decimal text, or the empty text when none is free.
    std::string FirstFreePort();
    // Scans the range and fills the table when it is empty; returns the scan.
    PortAvailability ScanAndFill();

private:
    PortAvailability ScanRange() const;
    void FillLocked(const PortAvailability& availability);

    mutable std::mutex mutex_;
    std::vector<PortEntry> entries_;
    uint16_t firstPort_;
    int count_;
};

// An entry for port p with free flag f: "127.0.0.1", the decimal port, "Free"/"Used", no proxy.
PortEntry MakePortEntry(uint16_t port, bool free);
// Leading decimal digits of text as a number (0 when there are none); saturates above 65535 digits.
long PortNumberOf(const std::string& text);

}  // namespace tarvel::forwarding
