/*
 * Turns the text of a process's maps file into a list of regions and finds the one around an
 * address. ReadProcessMaps fetches the text and hands it to ParseMaps, which also works on text
 * from elsewhere.
 */
#include "module_map.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tarvel::crashreport {

std::vector<MappedRegion> ParseMaps(std::string_view text) {
    std::vector<MappedRegion> regions;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        const std::string line(text.substr(pos, eol - pos));
        pos = eol + 1;

        MappedRegion r;
        char perms[8] = {};
        int pathStart = -1;
        // start-end perms offset dev inode path
        if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %7s %" SCNx64 " %*s %*s %n", &r.start, &r.end,
                        perms, &r.offset, &pathStart) < 4 ||
            r.end <= r.start) {
            continue;
        }
        r.executable = perms[2] == 'x';
        if (pathStart > 0 && static_cast<std::size_t>(pathStart) < line.size()) {
            r.path = line.substr(static_cast<std::size_t>(pathStart));
            const std::string_view suffix = " (deleted)";
            if (r.path.size() > suffix.size() && r.path.ends_with(suffix)) {
                r.path.resize(r.path.size() - suffix.size());
                r.deleted = true;
            }
        }
        regions.push_back(std::move(r));
    }
    return regions;
}

// A maps file that cannot be opened gives an empty list.
std::vector<MappedRegion> ReadProcessMaps(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream ss;
    ss << in.rdbuf();
    return ParseMaps(ss.str());
}

// The end is exclusive: 0x1000-0x2000 holds 0x1fff but not 0x2000. The pointer refers into
// regions.
const MappedRegion* FindRegion(const std::vector<MappedRegion>& regions, std::uint64_t address) {
    for (const MappedRegion& r : regions) {
        if (address >= r.start && address < r.end) return &r;
    }
    return nullptr;
}

}  // namespace tarvel::crashreport
