/*
 * Turns the kernel's tick and page counts into seconds and bytes. ReadProcessStats fetches the
 * texts and units, ParseProcessStat does the arithmetic without touching a file, and the
 * descriptor figures are added last. Text that cannot be parsed makes the whole result nullopt,
 * whereas a descriptor count or limit that cannot be read just stays 0.
 */
#include "platform/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace tarvel::platform {

namespace {

// A file that cannot be opened gives an empty text, which the parser rejects because it has no
// ")".
std::string ReadText(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

uint64_t CountDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    uint64_t n = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and ".."; the other names are descriptor numbers.
        if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n > 0 ? n - 1 : 0;  // less the descriptor of the listing itself
}

}  // namespace

std::optional<ProcessStats> ParseProcessStat(const std::string& stat, const std::string& systemStat,
                                             long ticksPerSecond, long pageSize) {
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses; the fields after its
    // last ")" start with field 3, state.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || ticksPerSecond <= 0 || pageSize <= 0) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // fields[i] is field i + 3: utime 14, stime 15, starttime 22, vsize 23, rss 24.
    if (fields.size() < 22) return std::nullopt;
    // The leading newline ties the match to the start of a line. The pattern is 7 characters long,
    // hence pos + 7 below.
    const size_t pos = systemStat.find("\nbtime ");
    if (pos == std::string::npos) return std::nullopt;
    ProcessStats s;
    try {
        const double ticks = double(ticksPerSecond);
        // At 100 ticks per second, utime 250 and stime 50 make 3.0 seconds.
        s.cpuSeconds = double(std::stoull(fields[11]) + std::stoull(fields[12])) / ticks;
        // starttime counts ticks since boot, so the boot time is added to reach seconds since
        // 1970.
        s.startTimeSeconds = double(std::stoull(systemStat.substr(pos + 7))) + double(std::stoull(fields[19])) / ticks;
        s.virtualBytes = std::stoull(fields[20]);
        s.residentBytes = std::stoull(fields[21]) * uint64_t(pageSize);
    } catch (const std::exception&) {
        // stoull throws on a field that is not a number or does not fit.
        return std::nullopt;
    }
    return s;
}

std::optional<ProcessStats> ReadProcessStats() {
    auto s = ParseProcessStat(ReadText("/proc/self/stat"), ReadText("/proc/stat"), ::sysconf(_SC_CLK_TCK),
                              ::sysconf(_SC_PAGESIZE));
    if (!s) return std::nullopt;
    s->openDescriptors = CountDescriptors();
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) s->maxDescriptors = lim.rlim_cur;
    return s;
}

}  // namespace tarvel::platform
