// The per-account saved-forwards file and the record lists it holds.
//
// A forward record is a flat map of texts: the proxy record it was made from plus "listenAddr",
// "listenPort", "username", "password" and "country_name_en". A record list is written as the JSON
// text J = {"data": [ {name: HexXorEncode(value, service key), ...}, ... ]} (jsoncpp's stream
// writer with default settings); the file "data" + ScrambleText(user id) + ".dat" in the program
// folder holds ScrambleText(J).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vocabulary/result.h"

namespace tarvel::forwarding {

using ForwardRecord = std::map<std::string, std::string>;
using TextMap = std::map<std::string, std::string>;

// "data" + ScrambleText(userId) + ".dat". A scrambled id holding "/" (which would name a path
// outside the program folder) has each "/" replaced by "_"; every other id keeps its exact name.
std::string ForwardsFileName(const std::string& userId);

// Reads the records of a list text: every array member of the top-level object, every object
// element of it, every member that is neither object nor array (strings hex-XOR decoded, integers
// as decimal text, booleans "1"/"0", other numbers in their default decimal text). Elements that
// yield no member are skipped; a text that does not parse yields no record.
std::vector<ForwardRecord> ParseForwardRecords(const std::string& json);
// The same reading for answers whose lists sit one level down: the records of the arrays of the
// first top-level object (in name order) that holds any.
std::vector<ForwardRecord> ParseNestedForwardRecords(const std::string& json);
// J for the records, in order, every value hex-XOR encoded under the service key.
std::string WriteForwardRecords(const std::vector<ForwardRecord>& records);
inline std::string OneRecordJson(const ForwardRecord& record) { return WriteForwardRecords({record}); }

// The new list of SaveForwards: unless skipAdd, the records of recordsText with "listenAddr",
// "listenPort", "password", "username" and "country_name_en" set from fields (a missing key sets
// the empty text), then every record of oldJson (the file's J) in file order, less every record
// older than another of its listen address and port (records without a port all stay). boundPorts
// has one line listenAddr + ":" + listenPort + "\r\n" per record, newest first.
struct MergedForwards {
    std::vector<ForwardRecord> records;
    std::string json;
    std::string boundPorts;
};
MergedForwards MergeForwards(const std::string& oldJson, bool skipAdd, const std::string& recordsText,
                             const TextMap& fields);
// The same with the new records already complete, newest first (a batch of binds).
MergedForwards MergeForwards(const std::string& oldJson, std::vector<ForwardRecord> newest);
// The records of recordsText with the five fields set from fields, as SaveForwards adds them.
std::vector<ForwardRecord> FieldedRecords(const std::string& recordsText, const TextMap& fields);

// The file's J (unscrambled), or the empty text when it is missing or empty.
std::string ReadForwardsFile(const std::string& path);
// The same, saying whether the file holds a record list at all: a file that exists but cannot be
// read (permissions, a folder in its place) or whose content does not unscramble to a JSON object
// (truncated, garbage) is damaged and its json is left empty.
enum class ForwardsFileState { kMissing, kReadable, kDamaged };
ForwardsFileState ReadForwardsFileChecked(const std::string& path, std::string* json);
// The same, with the records of the json (as ParseForwardRecords reads them) from the one read
// that checks it: a sign-in reads a file of thousands of records once, not twice. A file laid out
// as this client writes it is read without the JSON library, and then elements (when given) gets
// each record's element of the text (see CSavedList); otherwise elements is left empty.
ForwardsFileState ReadForwardsFileChecked(const std::string& path, std::string* json,
                                          std::vector<ForwardRecord>* records,
                                          std::vector<std::string>* elements = nullptr);
// Renames a damaged file to path + ".bad", or when that exists to the first free of ".bad.1",
// ".bad.2", ..., so that neither the next write nor a later damaged file destroys what it held;
// keptAs gets the new path. Failed, with the reason, when it cannot.
vocabulary::Result SetAsideDamagedFile(const std::string& path, std::string* keptAs = nullptr);
// Writes ScrambleText(json) in place of the file's content: a new file beside it, created 0600
// (it holds proxy passwords), flushed and renamed over the old one. Failed, with the reason, and
// logged, when it fails; the old file then stays as it was.
vocabulary::Result WriteForwardsFile(const std::string& path, const std::string& json);
// Deletes folder + fileName; when that fails, renames it to folder + "tmp" (never replacing an
// existing "tmp"). Ok when the file is gone from its name (or was never there); Failed, with the
// reason, when it is still there.
vocabulary::Result DiscardForwardsFile(const std::string& folder, const std::string& fileName);

// The relay parameters of a saved record: exactly its "ip", "port", "listenPort", "listenAddr",
// "username", "password" and "country_name_en" members that exist.
TextMap RelayParamsOf(const ForwardRecord& record);
// The port-table entry map of a running relay.
TextMap UsedPortEntry(const std::string& port, const std::string& bindIp, const std::string& localIp,
                      const std::string& city);

// What became of one saved record at a restart.
struct RestoreOutcome {
    enum class State {
        kStarted,     // its relay listens
        kNotStarted,  // the engine did not start it (result says why)
        kReplaced,    // a newer record of the same listen address and port was started instead
    };
    std::string listenAddr, listenPort, ip, port, country;
    State state = State::kStarted;
    int result = 0;  // the engine's result for kNotStarted
    std::string Listen() const { return listenAddr + ":" + listenPort; }
};

// Starts the records of a saved-forwards list (RequestKind::kForwards) again, newest (first)
// record of each listen address and port only: startRelay(params) returns the engine's "started"
// result (0) when the relay listens; then applyEntry(the "Used" entry of its port). Other results leave the table. One outcome per record, in file order.
using RelayStarter = std::function<int(const TextMap& params)>;
using EntryApplier = std::function<void(const TextMap& entry)>;
std::vector<RestoreOutcome> RestoreRecords(const std::string& forwardsJson, const RelayStarter& startRelay,
                                           const EntryApplier& applyEntry);
// The same in one pass each: the relays of every record to start go to startRelays at once (one
// result each, in order), then the "Used" entries of those that listen to applyEntries at once.
using RelaysStarter = std::function<std::vector<int>(const std::vector<TextMap>& params)>;
using EntriesApplier = std::function<void(const std::vector<TextMap>& entries)>;
std::vector<RestoreOutcome> RestoreRecordsAtOnce(const std::string& forwardsJson, const RelaysStarter& startRelays,
                                                 const EntriesApplier& applyEntries);
// The same for the records of such a text, already read.
std::vector<RestoreOutcome> RestoreRecordsAtOnce(const std::vector<ForwardRecord>& records,
                                                 const RelaysStarter& startRelays, const EntriesApplier& applyEntries);

}  // namespace tarvel::forwarding
