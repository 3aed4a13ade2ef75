// This process's figures as the kernel keeps them under /proc: CPU time, memory, descriptors and
// start time (what Prometheus calls the process_* series).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvel::platform {

struct ProcessStats {
    double cpuSeconds = 0;          // user + system
    uint64_t residentBytes = 0;
    uint64_t virtualBytes = 0;
    uint64_t openDescriptors = 0;
    uint64_t maxDescriptors = 0;    // the soft limit; 0 when unlimited
    double startTimeSeconds = 0;    // since 1970
};

// The figures of the calling process; nullopt when /proc cannot be read.
std::optional<ProcessStats> ReadProcessStats();

// The parts of ReadProcessStats that read text: /proc/<pid>/stat, and the "btime" line of
// /proc/stat (boot time, seconds since 1970). ticksPerSecond and pageSize as sysconf gives them.
std::optional<ProcessStats> ParseProcessStat(const std::string& stat, const std::string& systemStat,
                                             long ticksPerSecond, long pageSize);

}  // namespace tarvel::platform
