/*
 * Moves saved forwards between a scrambled JSON file and records, and starts their relays again.
 * Reading unscrambles the text, parses it and decodes the values; MergeForwards puts new records
 * before old ones, drops repeats and encodes the rest for WriteForwardsFile. Both merging and
 * restoring treat the first record of a listen address and port as the newest, so the order of the
 * list must be kept. The checked read tells a damaged file from an empty one, so that it can be
 * set aside before anything is written over it.
 */
#include "forwarding/saved_forwards.h"
#include "forwarding/saved_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <json/json.h>

#include "forwarding/engine_binding.h"
#include "platform/file_write.h"
#include "services/ciphers.h"
#include "services/logger.h"

namespace tarvel::forwarding {

namespace {

std::string Get(const TextMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// Strings are stored encoded and are decoded here; other scalars are taken as they are, so 1080
// gives "1080" and true gives "1". WriteForwardRecords encodes every value, so after a rewrite a
// number is an encoded string.
std::string ScalarText(const Json::Value& value) {
    switch (value.type()) {
        case Json::stringValue:
            return services::HexXorDecode(value.asString(), services::ServiceKey());
        case Json::intValue:
            return std::to_string(value.asLargestInt());
        case Json::uintValue:
            return std::to_string(value.asLargestUInt());
        case Json::booleanValue:
            return value.asBool() ? "1" : "0";
        case Json::realValue: {
            std::ostringstream out;
            out << value.asDouble();
            return out.str();
        }
        default:
            return {};  // null
    }
}

std::string BoundPortsLine(const std::string& addr, const std::string& port) {
    return addr + ":" + port + "\r\n";
}

}  // namespace

std::string ForwardsFileName(const std::string& userId) {
    std::string scrambled = services::ScrambleText(userId);
    for (char& c : scrambled) {
        if (c == '/') c = '_';
    }
    return "data" + scrambled + ".dat";
}

namespace {

bool ParseObject(const std::string& json, Json::Value& root) {
    if (json.empty()) return false;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // Valid JSON whose root is a list or a number fails too, since the callers ask root for its
    // member names, which jsoncpp does not allow on those.
    return reader->parse(json.data(), json.data() + json.size(), &root, &errors) && root.isObject();
}

// Every object element of a list, with its scalar members; elements without any are skipped.
void AppendRecords(const Json::Value& list, std::vector<ForwardRecord>& records) {
    for (const auto& element : list) {
        if (!element.isObject()) continue;
        ForwardRecord record;
        for (const auto& member : element.getMemberNames()) {
            const Json::Value& value = element[member];
            if (value.isObject() || value.isArray()) continue;
            record[member] = ScalarText(value);
        }
        if (!record.empty()) records.push_back(std::move(record));
    }
}

void AppendArraysOf(const Json::Value& object, std::vector<ForwardRecord>& records) {
    for (const auto& name : object.getMemberNames()) {
        if (object[name].isArray()) AppendRecords(object[name], records);
    }
}

}  // namespace

std::vector<ForwardRecord> ParseForwardRecords(const std::string& json) {
    std::vector<ForwardRecord> records;
    Json::Value root;
    // Text that does not parse gives no records, just like an empty list; ReadForwardsFileChecked
    // tells the two apart.
    if (ParseObject(json, root)) AppendArraysOf(root, records);
    return records;
}

std::vector<ForwardRecord> ParseNestedForwardRecords(const std::string& json) {
    std::vector<ForwardRecord> records;
    Json::Value root;
    if (!ParseObject(json, root)) return records;
    for (const auto& name : root.getMemberNames()) {
        if (!root[name].isObject()) continue;
        AppendArraysOf(root[name], records);
        // The first object that yields a record wins and later ones are not read. In
        // {"a":{"n":1},"b":{"list":[{"ip":"x"}]}} a yields none, so b is used. An array directly
        // under root is passed over.
        if (!records.empty()) break;
    }
    return records;
}

std::string WriteForwardRecords(const std::vector<ForwardRecord>& records) {
    Json::Value data(Json::arrayValue);
    for (const auto& record : records) {
        Json::Value object(Json::objectValue);
        for (const auto& [name, value] : record) {
            object[name] = services::HexXorEncode(value, services::ServiceKey());
        }
        data.append(std::move(object));
    }
    Json::Value root(Json::objectValue);
    root["data"] = std::move(data);
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, root);
}

std::vector<ForwardRecord> FieldedRecords(const std::string& recordsText, const TextMap& fields) {
    std::vector<ForwardRecord> records = ParseForwardRecords(recordsText);
    for (auto& record : records) {
        for (const char* key : {"listenAddr", "listenPort", "password", "username", "country_name_en"}) {
            // Overwrites the parsed value, with "" when fields lacks the name; ip and port stay as
            // parsed. Several records all get the same listenAddr and listenPort, and if that port
            // is not empty MergeForwards keeps only the first.
            record[key] = Get(fields, key);
        }
    }
    return records;
}

MergedForwards MergeForwards(const std::string& oldJson, std::vector<ForwardRecord> newest) {
    MergedForwards merged;
    merged.records = std::move(newest);
    for (auto& record : ParseForwardRecords(oldJson)) merged.records.push_back(std::move(record));
    // One record per listen address and port, the newest: a port rebound to another proxy is
    // listed once. Records without a port relay nowhere and all stay.
    std::set<std::pair<std::string, std::string>> listens;
    std::erase_if(merged.records, [&listens](const ForwardRecord& record) {
        const std::string port = Get(record, "listenPort");
        return !port.empty() && !listens.emplace(Get(record, "listenAddr"), port).second;
    });
    // operator[] adds an empty listenAddr or listenPort to a record that lacks it, so running this
    // before WriteForwardRecords puts both names into the JSON.
    for (auto& record : merged.records) merged.boundPorts += BoundPortsLine(record["listenAddr"], record["listenPort"]);
    merged.json = WriteForwardRecords(merged.records);
    return merged;
}

MergedForwards MergeForwards(const std::string& oldJson, bool skipAdd, const std::string& recordsText,
                             const TextMap& fields) {
    return MergeForwards(oldJson, skipAdd ? std::vector<ForwardRecord>{} : FieldedRecords(recordsText, fields));
}

// Missing, unreadable and empty files all give "", and the text is not checked as JSON.
// ReadForwardsFileChecked reports a missing or damaged file as such.
std::string ReadForwardsFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.empty()) return {};
    return services::UnscrambleText(content);
}

namespace {

// The whole file, or none when it cannot be opened or read (permissions, a folder, an I/O error).
std::optional<std::string> ReadWhole(const std::string& path) {
    // Opening a folder read-only succeeds; it is the first read that fails, and that gives none
    // too.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace

ForwardsFileState ReadForwardsFileChecked(const std::string& path, std::string* json) {
    return ReadForwardsFileChecked(path, json, nullptr);
}

ForwardsFileState ReadForwardsFileChecked(const std::string& path, std::string* json,
                                          std::vector<ForwardRecord>* records, std::vector<std::string>* elements) {
    // Cleared first, so that an early return leaves nothing from a previous call in the outputs.
    json->clear();
    if (records) records->clear();
    if (elements) elements->clear();
    if (::access(path.c_str(), F_OK) != 0) return ForwardsFileState::kMissing;
    // A file that is there but cannot be read is not an empty list: writing over it would lose it.
    const std::optional<std::string> content = ReadWhole(path);
    if (!content) return ForwardsFileState::kDamaged;
    std::string text = content->empty() ? std::string() : services::UnscrambleText(*content);
    // An empty file is a list without records, not a damaged one; json stays empty.
    if (text.empty()) return ForwardsFileState::kReadable;
    if (records) {
        std::vector<std::string> laidOut;
        // Tried before the general parser. laidOut is handed over only on success, so elements
        // stays empty when the parser does the work.
        if (ReadWrittenList(text, *records, laidOut)) {
            if (elements) *elements = std::move(laidOut);
            *json = std::move(text);
            return ForwardsFileState::kReadable;
        }
    }
    Json::Value root;
    if (!ParseObject(text, root)) return ForwardsFileState::kDamaged;
    if (records) AppendArraysOf(root, *records);
    *json = std::move(text);
    return ForwardsFileState::kReadable;
}

vocabulary::Result SetAsideDamagedFile(const std::string& path, std::string* keptAs) {
    // An earlier damaged file keeps its name: the first free of ".bad", ".bad.1", ".bad.2", ...
    constexpr int kMostKept = 1000;
    for (int n = 0; n < kMostKept; ++n) {
        const std::string bad = path + ".bad" + (n == 0 ? std::string() : "." + std::to_string(n));
        // RENAME_NOREPLACE makes the check and the rename one step: a taken name fails with EEXIST
        // and the next is tried, up to ".bad.999". Testing first and renaming afterwards could
        // overwrite a file that appeared in between.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0) {
            if (keptAs) *keptAs = bad;
            return vocabulary::Result::Ok();
        }
        if (errno != EEXIST) {
            return vocabulary::Result::Failed("cannot rename " + path + " to " + bad + ": " + std::strerror(errno));
        }
    }
    return vocabulary::Result::Failed("cannot rename " + path + ": " + std::to_string(kMostKept) +
                                      " damaged files are kept beside it already");
}

vocabulary::Result WriteForwardsFile(const std::string& path, const std::string& json) {
    // Mode 0600 limits access to the owner, as records can hold a username and a password. A
    // failure is logged here and also returned.
    vocabulary::Result written = platform::ReplaceFile(path, services::ScrambleText(json), 0600, false);
    if (!written) TARVEL_LOG(services::log::kError, "saved forwards not written: " + written.Error());
    return written;
}

vocabulary::Result DiscardForwardsFile(const std::string& folder, const std::string& fileName) {
    const std::string path = folder + fileName;
    // A file already gone is a success. folder must end in "/", since the name is simply appended.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return vocabulary::Result::Ok();
    // Kept because renameat2 overwrites errno, and the message reports why the delete failed.
    const int unlinkError = errno;
    // Could not delete it: move it out of the way, but never over an existing "tmp".
    const std::string tmp = folder + "tmp";
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, tmp.c_str(), RENAME_NOREPLACE) == 0) {
        return vocabulary::Result::Ok();
    }
    return vocabulary::Result::Failed("cannot remove " + path + ": " + std::strerror(unlinkError));
}

TextMap RelayParamsOf(const ForwardRecord& record) {
    TextMap params;
    for (const char* key : {"ip", "port", "listenPort", "listenAddr", "username", "password", "country_name_en"}) {
        auto it = record.find(key);
        // A name the record lacks stays out of params rather than becoming empty; members beyond
        // these seven are dropped.
        if (it != record.end()) params.emplace(key, it->second);
    }
    return params;
}

TextMap UsedPortEntry(const std::string& port, const std::string& bindIp, const std::string& localIp,
                      const std::string& city) {
    // The names are those CPortUsedFree::ApplyEntries reads, and "Used" has to equal kStateUsed,
    // or CPortControl would not see the port as bound.
    return {{"port", port}, {"state", "Used"}, {"bindIp", bindIp}, {"localIp", localIp}, {"city", city}};
}

std::vector<RestoreOutcome> RestoreRecords(const std::string& forwardsJson, const RelayStarter& startRelay,
                                           const EntryApplier& applyEntry) {
    // Going through the batch form means that all relays are started before the first applyEntry
    // call.
    return RestoreRecordsAtOnce(
        forwardsJson,
        [&](const std::vector<TextMap>& all) {
            std::vector<int> results;
            for (const auto& params : all) results.push_back(startRelay(params));
            return results;
        },
        [&](const std::vector<TextMap>& entries) {
            for (const auto& entry : entries) applyEntry(entry);
        });
}

std::vector<RestoreOutcome> RestoreRecordsAtOnce(const std::string& forwardsJson, const RelaysStarter& startRelays,
                                                 const EntriesApplier& applyEntries) {
    return RestoreRecordsAtOnce(ParseForwardRecords(forwardsJson), startRelays, applyEntries);
}

std::vector<RestoreOutcome> RestoreRecordsAtOnce(const std::vector<ForwardRecord>& records,
                                                 const RelaysStarter& startRelays, const EntriesApplier& applyEntries) {
    std::vector<RestoreOutcome> outcomes;
    std::vector<TextMap> starts;
    std::vector<size_t> startedOutcome;  // the outcome of each start
    std::set<std::pair<std::string, std::string>> started;  // listen address and port already taken
    // Outcomes match records one to one, while starts holds only the relays to start. With A and B
    // on one listen address and port and C on another, starts is A, C and startedOutcome is 0, 2,
    // so results[1] belongs to outcomes[2].
    for (const auto& record : records) {
        TextMap params = RelayParamsOf(record);
        RestoreOutcome outcome{Get(params, "listenAddr"), Get(params, "listenPort"), Get(params, "ip"),
                               Get(params, "port"), Get(params, "country_name_en")};
        // Records are newest first: an older record of a listen address already handled would
        // only re-route its relay to an older proxy.
        if (!started.emplace(outcome.listenAddr, outcome.listenPort).second) {
            outcome.state = RestoreOutcome::State::kReplaced;
        } else {
            startedOutcome.push_back(outcomes.size());
            starts.push_back(std::move(params));
        }
        outcomes.push_back(std::move(outcome));
    }
    const std::vector<int> results = startRelays(starts);
    std::vector<TextMap> entries;
    for (size_t i = 0; i < startedOutcome.size(); ++i) {
        RestoreOutcome& outcome = outcomes[startedOutcome[i]];
        // When fewer results than starts come back, the rest count as kNoEngine, so those relays
        // get no table entry.
        const int result = i < results.size() ? results[i] : CIpProxyGo::kNoEngine;
        if (result != 0) {
            outcome.state = RestoreOutcome::State::kNotStarted;
            outcome.result = result;
        } else {
            entries.push_back(UsedPortEntry(outcome.listenPort, outcome.ip, outcome.listenAddr, outcome.country));
        }
    }
    // Applied after the starts, because CPortUsedFree::ApplyEntries stores a port of its range
    // that the system reports free as "Free" and drops its proxy.
    if (!entries.empty()) applyEntries(entries);
    return outcomes;
}

}  // namespace tarvel::forwarding
