/*
 * Keeps one account's saved forwards in memory beside their file and reads the file again only
 * when its stamp differs from the last one known. The public methods hold mutex_ throughout, while
 * Load, Remember and StopAndForgetLocked expect their caller to hold it. A change goes first to
 * the list in memory, then to the stored callback, then to the file. At sign-in, Save without new
 * records leaves the parsed ones for RecordsOf, and Restore starts the records it is given.
 */
#include "core/forwards_store.h"

#include "forwarding/engine_binding.h"
#include "platform/paths.h"
#include "services/logger.h"

#include <algorithm>

namespace tarvel::core {
namespace {

std::string FileOf(const std::string& userId) {
    return platform::ProgramFolder() + forwarding::ForwardsFileName(userId);
}

}  // namespace

// The path is part of the stamp, so another account's file does not match. When stat fails only
// the path is filled in, so a file that is absent both times counts as unchanged. The inode tells
// a replaced file from the old one even if size and time agree.
CForwardsStore::FileStamp CForwardsStore::StampOf(const std::string& path) {
    FileStamp stamp;
    stamp.path = path;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return stamp;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    // One number in nanoseconds: 2 s and 5 ns become 2000000005. The cast comes before the
    // multiplication so that it is done in 64 bits.
    stamp.modified = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    return stamp;
}

forwarding::ForwardsFileState CForwardsStore::Load(const std::string& path,
                                                   std::vector<forwarding::ForwardRecord>* parsed) {
    // On this path *parsed is left untouched. Save then sees it empty and prepares no pending
    // restore, and RecordsOf falls back to parsing the list text.
    if (savedStamp_ && *savedStamp_ == StampOf(path)) return forwarding::ForwardsFileState::kReadable;
    std::string json;
    std::vector<forwarding::ForwardRecord> records;
    std::vector<std::string> elements;
    const auto state = forwarding::ReadForwardsFileChecked(path, &json, &records, &elements);
    saved_.Assign(records, std::move(elements));
    // Must follow Assign, because the move empties records.
    if (parsed) *parsed = std::move(records);
    savedStamp_.reset();
    // A damaged file gets no stamp, so the next call reads it again instead of taking the list in
    // memory as current.
    if (state != forwarding::ForwardsFileState::kDamaged) savedStamp_ = StampOf(path);
    return state;
}

void CForwardsStore::Remember(const std::string& path, bool written) {
    savedStamp_.reset();
    if (written) savedStamp_ = StampOf(path);
}

// Serves two callers: one that adds forwards, and a sign-in that passes none and only wants the
// list. Both callbacks run while mutex_ is held, so other threads' calls to the store wait until
// they return.
forwarding::ListText CForwardsStore::Save(const std::string& userId, std::vector<forwarding::ForwardRecord> newest,
                                          bool write, const NoticeFn& notice, const ListFn& stored) {
    std::lock_guard lock(mutex_);
    boundPorts_.clear();
    const std::string name = forwarding::ForwardsFileName(userId);
    const std::string path = FileOf(userId);
    std::vector<forwarding::ForwardRecord> parsed;
    pendingRestore_.reset();
    bool keptSafe = true;  // a damaged file that could not be set aside is never written over
    if (Load(path, &parsed) == forwarding::ForwardsFileState::kDamaged) {
        // Kept aside before anything writes over it: it may be repaired or sent in.
        std::string keptAs;
        const auto keptAside = forwarding::SetAsideDamagedFile(path, &keptAs);
        // Relies on keptAs being path with something appended: for a path of 20 characters, what
        // follows the first 20 is added to the bare name, and the folder stays out of the notice.
        notice(keptAside ? "saved forwards unreadable, kept as " + name + keptAs.substr(path.size())
                         : "saved forwards unreadable, and not kept aside: " + keptAside.Error());
        keptSafe = static_cast<bool>(keptAside);
    }
    // Only the new records are enciphered; the saved ones keep the form the file holds.
    const bool added = !newest.empty();
    saved_.Prepend(newest);
    forwarding::ListText json = saved_.Json();
    boundPorts_ = saved_.BoundPorts();
    // Handed out before the file is written, so the new forward is in the published list even when
    // the write below fails.
    stored(json);
    if (write && !keptSafe) {
        notice("the new forward was not saved (it runs until the client ends): the unreadable file is kept as it is");
        Remember(path, false);
    } else if (write) {
        const auto written = forwarding::WriteForwardsFile(path, *json);
        if (!written) notice("the new forward was not saved (it runs until the client ends): " + written.Error());
        Remember(path, written.IsOk());
    } else if (added) {
        Remember(path, false);  // the file does not hold these
    } else if (!parsed.empty()) {
        // A sign-in's read: its restore starts these records. They carry the members the list
        // text gives every record.
        for (auto& record : parsed) {
            // try_emplace adds an empty value only where the member is absent; an existing address
            // or port is kept.
            record.try_emplace("listenAddr");
            record.try_emplace("listenPort");
        }
        pendingRestore_ = Pending{json, std::move(parsed)};
    }
    return json;
}

std::vector<forwarding::ForwardRecord> CForwardsStore::RecordsOf(const forwarding::ListText& json) {
    std::lock_guard lock(mutex_);
    std::vector<forwarding::ForwardRecord> records;
    // Equal handles spare the comparison of the whole texts. The records are moved out and the
    // pending restore is dropped in either case, so it serves one call at most; a repeated call
    // parses the text.
    if (pendingRestore_ && (pendingRestore_->json == json || *pendingRestore_->json == *json)) {
        records = std::move(pendingRestore_->records);
    } else {
        records = forwarding::ParseForwardRecords(*json);
    }
    pendingRestore_.reset();
    return records;
}

std::vector<forwarding::RestoreOutcome> CForwardsStore::Restore(const std::vector<forwarding::ForwardRecord>& records,
                                                                const forwarding::EntriesApplier& apply,
                                                                const std::function<bool(const std::string&)>& inRange) {
    // Held until the relays are started, so Clear and StopAll wait and then stop all of them, not
    // half of a restore.
    std::lock_guard lock(mutex_);
    // Records whose port lies outside the range are not started; the others start in one pass.
    const forwarding::RelaysStarter start = [&inRange](const std::vector<forwarding::TextMap>& all) {
        auto outside = [&inRange](const forwarding::TextMap& params) {
            auto port = params.find("listenPort");
            // Without an inRange function no record counts as outside. A record without listenPort
            // is tested as empty text.
            return inRange && !inRange(port == params.end() ? std::string() : port->second);
        };
        if (std::none_of(all.begin(), all.end(), outside)) return forwarding::StartRelays(all);
        // Results must line up with the input, so all begin as outside the range and where maps
        // the started ones back. With records A, B and C and only B outside, inside holds A and C,
        // where holds 0 and 2, and C's result lands at index 2. A result that StartRelays does not
        // return keeps the initial value.
        std::vector<int> results(all.size(), forwarding::kRelayOutsideRange);
        std::vector<forwarding::TextMap> inside;
        std::vector<size_t> where;
        for (size_t i = 0; i < all.size(); ++i) {
            if (outside(all[i])) continue;
            inside.push_back(all[i]);
            where.push_back(i);
        }
        const std::vector<int> started = forwarding::StartRelays(inside);
        for (size_t k = 0; k < where.size() && k < started.size(); ++k) results[where[k]] = started[k];
        return results;
    };
    return forwarding::RestoreRecordsAtOnce(records, start, apply);
}

vocabulary::Result CForwardsStore::Remove(const std::string& userId, const std::string& listenPort,
                                          const ListFn& stored, bool& removed) {
    return Rewrite(userId, listenPort, {}, stored, removed);
}

vocabulary::Result CForwardsStore::Replace(const std::string& userId, const std::string& listenPort,
                                           const forwarding::ForwardRecord& record, const ListFn& stored,
                                           bool& replaced) {
    return Rewrite(userId, listenPort, {record}, stored, replaced);
}

// Remove passes no new record and Replace passes one, which goes to the front of the list and not
// to the old one's place. If no record has the port, the result is Ok with found false, and
// neither the callback nor the file is touched. The relay itself is not stopped here.
vocabulary::Result CForwardsStore::Rewrite(const std::string& userId, const std::string& listenPort,
                                           const std::vector<forwarding::ForwardRecord>& newest, const ListFn& stored,
                                           bool& found) {
    std::lock_guard lock(mutex_);
    found = false;
    const std::string path = FileOf(userId);
    Load(path);
    if (saved_.RemovePort(listenPort) == 0) return vocabulary::Result::Ok();
    found = true;
    saved_.Prepend(newest);
    const forwarding::ListText json = saved_.Json();
    boundPorts_ = saved_.BoundPorts();
    stored(json);
    vocabulary::Result written = forwarding::WriteForwardsFile(path, *json);
    Remember(path, written.IsOk());  // after a failure the next job reads the old file again
    return written;
}

void CForwardsStore::StopAndForgetLocked() {
    boundPorts_.clear();
    saved_.Clear();
    // Without this, the next Load could find the file unchanged and take the emptied list for its
    // content.
    savedStamp_.reset();
    pendingRestore_.reset();
    // Forgotten forwards stop relaying at once: their ports are free when the table is rebuilt.
    const std::vector<std::string> stopped = forwarding::StopAllRelays();
    if (!stopped.empty()) TARVEL_LOG(services::log::kInfo, std::to_string(stopped.size()) + " relays stopped");
}

vocabulary::Result CForwardsStore::Clear(const std::string& userId, const std::function<void()>& after) {
    std::lock_guard lock(mutex_);
    StopAndForgetLocked();
    vocabulary::Result discarded =
        forwarding::DiscardForwardsFile(platform::ProgramFolder(), forwarding::ForwardsFileName(userId));
    // Runs even if the file could not be discarded, since the relays are stopped and the list is
    // gone by then; the caller learns of the failure from the result.
    after();
    return discarded;
}

// Unlike Clear it leaves the file alone, so the forwards can be read and restored at a later
// sign-in.
void CForwardsStore::StopAll(const std::function<void()>& after) {
    std::lock_guard lock(mutex_);
    StopAndForgetLocked();
    after();
}

std::string CForwardsStore::BoundPorts() {
    std::lock_guard lock(mutex_);
    return boundPorts_;
}

}  // namespace tarvel::core
