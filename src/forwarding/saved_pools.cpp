/*
 * Stores port pools in a per-account file of their own, using the saved-forwards format and its
 * read and write helpers. Writing flattens the pools to one record per member, with the pool's
 * address, port and strategy repeated in each; reading groups those records again by pool port. A
 * damaged file is renamed out of the way during the read, so reading can change the folder.
 */
#include "forwarding/saved_pools.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "forwarding/port_table.h"

namespace tarvel::forwarding {

namespace {

std::string Get(const ForwardRecord& r, const char* key) {
    auto it = r.find(key);
    return it == r.end() ? std::string() : it->second;
}

}  // namespace

std::string PoolsFileName(const std::string& userId) {
    // The same scrambled id as the forwards file's, after its own prefix.
    std::string name = ForwardsFileName(userId);
    // Drops the four letters of "data": "dataXy.dat" becomes "poolsXy.dat".
    return "pools" + name.substr(4);
}

std::vector<ForwardRecord> PoolRecords(const std::vector<Pool>& pools) {
    std::vector<ForwardRecord> records;
    for (const Pool& pool : pools) {
        // A pool without members yields no record, so it is gone after the next read.
        for (const PoolMember& m : pool.members) {
            records.push_back({{"poolAddr", pool.listenAddr},
                               {"poolPort", pool.listenPort},
                               {"strategy", pool.strategy},
                               {"listenPort", m.memberPort},
                               {"ip", m.ip},
                               {"port", m.port},
                               {"username", m.username},
                               {"password", m.password},
                               {"country_name_en", m.country}});
        }
    }
    return records;
}

std::vector<Pool> PoolsOfRecords(const std::vector<ForwardRecord>& records) {
    std::vector<Pool> pools;
    std::map<std::string, size_t> at;  // pool port -> index in pools
    for (const ForwardRecord& r : records) {
        const std::string poolPort = Get(r, "poolPort");
        // A record without a usable pool port or a proxy "ip" is skipped and creates no pool.
        if (PortNumberOf(poolPort) <= 0 || Get(r, "ip").empty()) continue;
        // pools.size() is the index the push below will fill: pool ports 9000, 9001, 9000 give 0,
        // 1, 0. Address and strategy come from the first record of a port.
        auto [it, added] = at.try_emplace(poolPort, pools.size());
        if (added) pools.push_back(Pool{Get(r, "poolAddr"), poolPort, Get(r, "strategy"), {}});
        pools[it->second].members.push_back(PoolMember{Get(r, "listenPort"), Get(r, "ip"), Get(r, "port"),
                                                       Get(r, "username"), Get(r, "password"),
                                                       Get(r, "country_name_en")});
    }
    return pools;
}

PoolsRead ReadPoolsFile(const std::string& path) {
    PoolsRead read;
    std::string json;
    std::vector<ForwardRecord> records;
    if (ReadForwardsFileChecked(path, &json, &records) == ForwardsFileState::kDamaged) {
        // Kept aside before anything writes over it: it may be repaired or sent in.
        read.damaged = true;
        read.keptAside = SetAsideDamagedFile(path, &read.keptAs);
        return read;
    }
    // A missing file gives no records, hence no pools and no damage.
    read.pools = PoolsOfRecords(records);
    return read;
}

vocabulary::Result WritePoolsFile(const std::string& path, const std::vector<Pool>& pools) {
    if (pools.empty()) {
        // No pools means no file; one already absent (ENOENT) counts as success.
        if (std::remove(path.c_str()) == 0 || errno == ENOENT) return vocabulary::Result::Ok();
        return vocabulary::Result::Failed("cannot remove " + path + ": " + std::strerror(errno));
    }
    return WriteForwardsFile(path, WriteForwardRecords(PoolRecords(pools)));
}

}  // namespace tarvel::forwarding
