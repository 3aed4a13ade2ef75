// The memory map of a process (/proc/PID/maps).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::crashreport {

struct MappedRegion {
    std::uint64_t start = 0;
    std::uint64_t end = 0;     // one past the last byte
    std::uint64_t offset = 0;  // file offset of start
    bool executable = false;
    std::string path;      // empty for anonymous memory; " (deleted)" removed
    bool deleted = false;  // the file was replaced or removed since it was mapped
};

// Parses the text of a maps file; malformed lines are skipped.
std::vector<MappedRegion> ParseMaps(std::string_view text);
std::vector<MappedRegion> ReadProcessMaps(pid_t pid);

// The region that holds address, or null.
const MappedRegion* FindRegion(const std::vector<MappedRegion>& regions, std::uint64_t address);

}  // namespace tarvel::crashreport
