// The signed-in account's saved forwards: the file and the bound ports it names. One lock is held for the whole of each job, so that clearing
// waits for a restore that runs and nothing restarts after it.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "forwarding/saved_forwards.h"
#include "forwarding/saved_list.h"

namespace tarvel::core {

class CForwardsStore {
public:
    using NoticeFn = std::function<void(const std::string&)>;

    // Reads the user's file (a damaged one is set aside first, told through notice), merges newest
    // in (complete records, newest first) and keeps the bound ports; stored gets the merged list.
    // When write, the file is written (a failure told through notice). All under the lock;
    // returns the merged list.
    using ListFn = std::function<void(const forwarding::ListText&)>;
    forwarding::ListText Save(const std::string& userId, std::vector<forwarding::ForwardRecord> newest, bool write,
                              const NoticeFn& notice, const ListFn& stored);
    // The records of a saved-forwards list for its restore: those the sign-in's read of that very
    // list parsed (handed over once), else the list parsed now. Under the lock.
    std::vector<forwarding::ForwardRecord> RecordsOf(const forwarding::ListText& json);
    // Starts the relays of saved records in one pass, then applies the port entries of those that
    // listen in one call; returns what became of each record. A record whose port inRange refuses
    // is not started (forwarding::kRelayOutsideRange). Under the lock.
    std::vector<forwarding::RestoreOutcome> Restore(const std::vector<forwarding::ForwardRecord>& records,
                                                    const forwarding::EntriesApplier& apply,
                                                    const std::function<bool(const std::string&)>& inRange = {});
    // Removes the record of listenPort from the user's file and passes the new list to stored;
    // removed tells whether a record had it. Failed, with the reason, when the file could not be
    // rewritten (the old file then stays). Under the lock.
    vocabulary::Result Remove(const std::string& userId, const std::string& listenPort,
                              const ListFn& stored, bool& removed);
    // Replaces the record of listenPort with record (newest first) in one write of the user's file
    // and passes the new list to stored; false in replaced when no record had the port (nothing is
    // written then). Failed, with the reason, when the file could not be rewritten. Under the lock.
    vocabulary::Result Replace(const std::string& userId, const std::string& listenPort,
                               const forwarding::ForwardRecord& record, const ListFn& stored, bool& replaced);
    // Stops every relay, forgets the bound ports and discards the user's file, then runs after,
    // all under the lock. Failed, with the reason, when the file could not be discarded.
    vocabulary::Result Clear(const std::string& userId, const std::function<void()>& after);
    // Stops every relay and forgets the bound ports and the records read, keeping the file; then
    // runs after, all under the lock.
    void StopAll(const std::function<void()>& after);
    std::string BoundPorts();

private:
    // Which file, as last read or written: its device, inode, size and modification time.
    struct FileStamp {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;  // -1: no file
        long long modified = 0;
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp StampOf(const std::string& path);
    // Drops the record of listenPort and adds newest before the others, in one write; found tells
    // whether a record had the port (nothing is written otherwise). Under the lock.
    vocabulary::Result Rewrite(const std::string& userId, const std::string& listenPort,
                               const std::vector<forwarding::ForwardRecord>& newest, const ListFn& stored, bool& found);
    void StopAndForgetLocked();
    // Makes saved_ the records of the file at path unless it holds them already (the file is
    // still the one last read or written). A damaged file leaves saved_ empty and unremembered.
    forwarding::ForwardsFileState Load(const std::string& path, std::vector<forwarding::ForwardRecord>* parsed = nullptr);
    // After a write: saved_ is the file when written, else the next job reads the file again.
    void Remember(const std::string& path, bool written);

    std::mutex mutex_;
    std::string boundPorts_;
    // The user's saved records, enciphered as in the file, and the file they were read from or
    // written to (nothing remembered: read it again).
    forwarding::CSavedList saved_;
    std::optional<FileStamp> savedStamp_;
    // The records a sign-in's read parsed, with the list text it published, until the restore of
    // that text takes them (RecordsOf), so that it does not parse the same text again.
    struct Pending {
        forwarding::ListText json;
        std::vector<forwarding::ForwardRecord> records;
    };
    std::optional<Pending> pendingRestore_;
};

}  // namespace tarvel::core
