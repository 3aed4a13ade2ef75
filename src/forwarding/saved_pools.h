// The per-account pools file, beside the saved forwards: "pools" + ScrambleText(user id) + ".dat"
// in the program folder. It holds the pools as a record list written exactly as the saved forwards
// are (every value enciphered, the whole text scrambled, 0600, written beside and renamed over):
// one record per member with its pool's "poolAddr", "poolPort" and "strategy".
#pragma once

#include <string>
#include <vector>

#include "forwarding/saved_forwards.h"
#include "vocabulary/result.h"

namespace tarvel::forwarding {

// One member of a pool: the bound port it was made from (its relay's proxy) and that proxy.
struct PoolMember {
    std::string memberPort;  // the bound port whose proxy this is ("" when it came without one)
    std::string ip, port, username, password, country;
};

struct Pool {
    std::string listenAddr, listenPort, strategy;
    std::vector<PoolMember> members;
    std::string Listen() const { return listenAddr + ":" + listenPort; }
};

// The file name, with "/" in the scrambled id replaced by "_" as the forwards file's name does.
std::string PoolsFileName(const std::string& userId);

// One record per member, in pool order and member order.
std::vector<ForwardRecord> PoolRecords(const std::vector<Pool>& pools);
// The pools of such records, in the order their first records come; records without a pool port
// or a member address are skipped.
std::vector<Pool> PoolsOfRecords(const std::vector<ForwardRecord>& records);

// What reading the file gave: its pools, and when it was damaged, where it was kept aside (or why
// it could not be).
struct PoolsRead {
    std::vector<Pool> pools;
    bool damaged = false;
    std::string keptAs;          // the damaged file's new path
    vocabulary::Result keptAside = vocabulary::Result::Ok();
};
PoolsRead ReadPoolsFile(const std::string& path);
// Writes the pools (every value enciphered) in place of the file; no pools removes the file.
vocabulary::Result WritePoolsFile(const std::string& path, const std::vector<Pool>& pools);

}  // namespace tarvel::forwarding
