// The signed-in account's saved forwards: the file, the bound ports it names and what became of
// each record at the last restore. One lock is held for the whole of each job, so that clearing
// waits for a restore that runs and nothing restarts after it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "forwarding/saved_forwards.h"

namespace tarvel::core {

class CForwardsStore {
public:
    using NoticeFn = std::function<void(const std::string&)>;

    // Reads the user's file (a damaged one is set aside first, told through notice), merges newest
    // in (complete records, newest first) and keeps the bound ports; stored gets the merged list.
    // When write, the file is written (a failure told through notice). All under the lock;
    // returns the merged list.
    std::string Save(const std::string& userId, std::vector<forwarding::ForwardRecord> newest, bool write,
                     const NoticeFn& notice, const std::function<void(const std::string&)>& stored);
    // Starts the relays of a saved-forwards list, applying each record's port entry; keeps and
    // returns what became of each record. A record whose port inRange refuses is not started
    // (forwarding::kRelayOutsideRange). Under the lock.
    std::vector<forwarding::RestoreOutcome> Restore(const std::string& json,
                                                    const std::function<void(const forwarding::TextMap&)>& apply,
                                                    const std::function<bool(const std::string&)>& inRange = {});
    std::vector<forwarding::RestoreOutcome> Outcomes();
    // Removes the record of listenPort from the user's file and passes the new list to stored;
    // false when no record had it. Under the lock.
    bool Remove(const std::string& userId, const std::string& listenPort,
                const std::function<void(const std::string&)>& stored);
    // Stops every relay, forgets the bound ports and discards the user's file, then runs after,
    // all under the lock.
    void Clear(const std::string& userId, const std::function<void()>& after);
    std::string BoundPorts();

private:
    std::mutex mutex_;
    std::string boundPorts_;
    std::vector<forwarding::RestoreOutcome> outcomes_;
};

}  // namespace tarvel::core
