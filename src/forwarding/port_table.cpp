/*
 * Keeps one entry per port of a range and corrects it against the machine's TCP and UDP port
 * lists. ScanRange and FillLocked rely on their caller holding mutex_, which guards the range and
 * the entries together. A scan fills an empty table, and later changes are laid over it, with the
 * system's word on free ports winning. SetRange changes only the range; existing entries follow at
 * the next ApplyEntries or ResetTable.
 */
#include "forwarding/port_table.h"

#include <algorithm>
#include <unordered_map>

#include "platform/port_tables.h"

namespace tarvel::forwarding {

namespace {

std::string Field(const std::map<std::string, std::string>& e, const char* key) {
    auto it = e.find(key);
    return it == e.end() ? std::string() : it->second;
}

}  // namespace

PortAvailability ScanPortLists(uint16_t first, uint16_t end, const std::vector<uint16_t>& tcp,
                               const std::vector<uint16_t>& udp) {
    PortAvailability result;
    // The test is not p < end: from 65534 with end 1 the walk visits 65534, 65535 and 0. The hint
    // below is only advice to the map, so 0 still sorts first.
    for (uint16_t p = first; p != end; ++p) {
        const bool used = std::binary_search(tcp.begin(), tcp.end(), p) ||
                          std::binary_search(udp.begin(), udp.end(), p);
        result.emplace_hint(result.end(), p, !used);
    }
    return result;
}

PortAvailability ScanPorts(uint16_t first, uint16_t end) {
    if (first == end) return {};
    const platform::LocalPortLists ports = platform::LocalPorts({first, end});
    return ScanPortLists(first, end, ports.tcp, ports.udp);
}

std::optional<int> AcceptStoredPortCount(int stored) {
    if (stored >= kMinStoredPortCount && stored <= kMaxStoredPortCount) return stored;
    return std::nullopt;
}

// From 65000 at most 535 ports fit, so a count of 1500 becomes 535 and the range ends at 65535,
// exclusive. Unclamped, RangeEnd would give 66500 - 65536 = 964 and the scan would wrap.
int ClampPortCount(uint16_t first, int count) {
    const int most = 65535 - static_cast<int>(first);
    return std::clamp(count, 0, std::max(most, 0));
}

uint16_t RangeEnd(uint16_t first, int count) {
    return static_cast<uint16_t>(static_cast<unsigned>(first) + static_cast<unsigned>(count));
}

PortEntry MakePortEntry(uint16_t port, bool free) {
    return PortEntry{kLoopback, std::to_string(port), free ? kStateFree : kStateUsed, {}, {}};
}

// Stops at the first other character, so "30179x" gives 30179, and once past a million, before a
// long text could overflow. "12345678" gives 1234567, so callers compare with 65535 before they
// cast to 16 bits.
long PortNumberOf(const std::string& text) {
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        if (value > 1000000) return value;  // far beyond any port; stop growing
    }
    return value;
}

CPortUsedFree::CPortUsedFree(uint16_t firstPort, int count)
    : firstPort_(firstPort), count_(ClampPortCount(firstPort, count)) {}

void CPortUsedFree::SetRange(uint16_t firstPort, int count) {
    std::lock_guard lock(mutex_);
    firstPort_ = firstPort;
    count_ = ClampPortCount(firstPort, count);
}

uint16_t CPortUsedFree::FirstPort() const {
    std::lock_guard lock(mutex_);
    return firstPort_;
}

int CPortUsedFree::Count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

PortAvailability CPortUsedFree::ScanRange() const {
    return ScanPorts(firstPort_, RangeEnd(firstPort_, count_));
}

void CPortUsedFree::FillLocked(const PortAvailability& availability) {
    if (!entries_.empty()) return;
    entries_.reserve(availability.size());
    for (const auto& [port, free] : availability) entries_.push_back(MakePortEntry(port, free));
}

void CPortUsedFree::FillTable(const PortAvailability& availability) {
    std::lock_guard lock(mutex_);
    FillLocked(availability);
}

void CPortUsedFree::ApplyEntry(const std::map<std::string, std::string>& e) { ApplyEntries({e}); }

void CPortUsedFree::ApplyEntries(const std::vector<std::map<std::string, std::string>>& changes) {
    std::lock_guard lock(mutex_);
    const PortAvailability scan = ScanRange();
    if (entries_.empty()) {
        FillLocked(scan);
    } else if (entries_.size() != scan.size()) {
        // The port count changed: keep the entries the new range still holds, in their order,
        // and add fresh entries for the ports beyond the old ones.
        if (scan.size() < entries_.size()) {
            // The entries are in ascending order, so this drops the highest ports.
            entries_.resize(scan.size());
        } else {
            auto it = scan.begin();
            // Skips by count: with 60 entries and a scan of 1500 ports, the last 1440 are added.
            // This relies on the range still starting at the same first port.
            std::advance(it, static_cast<long>(entries_.size()));
            for (; it != scan.end(); ++it) entries_.push_back(MakePortEntry(it->first, it->second));
        }
    }

    // Where each port text stands; the first entry of a text is the one a change replaces.
    std::unordered_map<std::string, size_t> where;
    where.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) where.emplace(entries_[i].port, i);
    for (const auto& e : changes) {
        const std::string port = Field(e, "port");
        auto target = where.find(port);
        if (target == where.end()) continue;
        const long number = PortNumberOf(port);
        auto known = number <= 65535 ? scan.find(static_cast<uint16_t>(number)) : scan.end();
        const bool systemSaysFree = known != scan.end() && known->second;
        // A relay has to listen before its "Used" entry is applied, or the port still counts as
        // free and the proxy is dropped here. A port outside the scan counts as not free.
        if (systemSaysFree) {
            entries_[target->second] = PortEntry{kLoopback, port, kStateFree, {}, {}};
        } else {
            // Replaces the whole entry: a name the change leaves out becomes empty and does not
            // keep its old value.
            entries_[target->second] = PortEntry{Field(e, "localIp"), port, Field(e, "state"), Field(e, "bindIp"),
                                                 Field(e, "city")};
        }
    }
    // Sorted by number, since as text "10000" would come before "9999". This has to follow the
    // loop, because where holds positions from before the sort.
    std::stable_sort(entries_.begin(), entries_.end(), [](const PortEntry& a, const PortEntry& b) {
        return PortNumberOf(a.port) < PortNumberOf(b.port);
    });
}

void CPortUsedFree::ResetTable() {
    std::lock_guard lock(mutex_);
    const PortAvailability scan = ScanRange();
    entries_.clear();
    FillLocked(scan);
}

std::vector<PortEntry> CPortUsedFree::SnapshotTable() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

PortAvailability CPortUsedFree::ScanAndFill() {
    std::lock_guard lock(mutex_);
    PortAvailability scan = ScanRange();
    FillLocked(scan);
    return scan;
}

std::string CPortUsedFree::FirstFreePort() {
    const PortAvailability scan = ScanAndFill();
    // Taken from the fresh scan, not from the entries, which may be older. Nothing reserves the
    // port for the caller.
    for (const auto& [port, free] : scan) {
        if (free) return std::to_string(port);
    }
    return {};
}

}  // namespace tarvel::forwarding
