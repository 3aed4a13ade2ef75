/*
 * Follows the saved list of forwards through its life: ReadForwardsFile yields JSON text,
 * MergeForwards puts new records before the old ones, WriteForwardsFile stores the result
 * scrambled, and RestoreRecords starts the forwards again from it. CIndependentDecoder reads the
 * files with code of its own, so a mistake made alike in the client's writer and reader still
 * shows. Lists run newest first throughout, and of several records with the same listen address
 * and port the newest one counts. CSavedList keeps the same list in memory and has to give the
 * same text as a merge of the whole file.
 */
#include "forwarding/saved_forwards.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "forwarding/port_table.h"
#include "forwarding/saved_list.h"
#include "port_probe.h"
#include "services/ciphers.h"
#include "support/temp_folder.h"
#include "support/write_failures.h"

using namespace tarvel::forwarding;
namespace fs = std::filesystem;

namespace {

Json::Value Fixture() {
    // The fixture file holds both the keys and the expected file names, and it is read anew on
    // each call.
    std::ifstream in(std::string(TARVEL_FIXTURES_DIR) + "/ciphers.json");
    Json::Value root;
    in >> root;
    return root;
}

// An independent reader of the saved-forwards format, written from the format alone, with the
// keys of the fixture file.
class CIndependentDecoder {
public:
    CIndependentDecoder() {
        // The settings are copied because Fixture returns a temporary that is gone after this
        // statement.
        const Json::Value settings = Fixture()["settings"];
        key_ = settings["service_key"].asString();
        // The mask is stored as hexadecimal text, hence base 16.
        mask_ = static_cast<unsigned char>(std::stoul(settings["forwards_mask"].asString(), nullptr, 16));
    }

    // Each byte is combined with all key bytes in turn, which equals one XOR with their combined
    // value, so the result does not depend on the position. With key bytes 1 and 2, "a" (0x61)
    // becomes 0x62 and is written as "62". The digits are upper-case.
    std::string Hex(const std::string& text) const {
        static const char* digits = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            for (unsigned char k : key_) c ^= k;
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }

    // Applying the same XOR again restores the byte. A single digit left over at the end is
    // ignored, and a pair that does not start with a hexadecimal digit makes stoi throw.
    std::string Unhex(const std::string& hex) const {
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            auto c = static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            for (unsigned char k : key_) c ^= k;
            out += static_cast<char>(c);
        }
        return out;
    }

    // Gathers six bits per character and writes a byte as soon as eight are there. For "TQ==", T
    // is 19 and Q is 16, so the buffer holds 19 * 64 + 16 = 1232 with 12 bits; shifting out the 4
    // spare bits gives 77, the letter "M".
    static std::string Unbase64(const std::string& text) {
        const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        unsigned buffer = 0;
        int bits = 0;
        for (char c : text) {
            if (c == '=') break;
            buffer = (buffer << 6) | static_cast<unsigned>(alphabet.find(c));
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                // The buffer is never cleared: bits above these eight belong to bytes already
                // written, and the mask leaves them out.
                out += static_cast<char>((buffer >> bits) & 0xFF);
            }
        }
        return out;
    }

    // Undoes the layers from the outside in: Base64, then the mask on the bytes at even positions,
    // then Base64 again. Another order would give garbage, since the mask was applied to the text
    // of the inner Base64.
    std::string Unscramble(const std::string& body) const {
        std::string inner = Unbase64(body);
        for (size_t i = 0; i < inner.size(); i += 2) inner[i] = static_cast<char>(inner[i] ^ mask_);
        return Unbase64(inner);
    }

    std::vector<std::map<std::string, std::string>> ReadFile(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Json::Value root;
        std::istringstream(Unscramble(body)) >> root;
        std::vector<std::map<std::string, std::string>> records;
        for (const auto& element : root["data"]) {
            std::map<std::string, std::string> record;
            // Only the values are enciphered; the member names are plain.
            for (const auto& name : element.getMemberNames()) record[name] = Unhex(element[name].asString());
            records.push_back(record);
        }
        // The file's object has to hold the "data" array and nothing beside it.
        EXPECT_EQ(root.getMemberNames(), std::vector<std::string>{"data"});
        return records;
    }

    // Builds a list as MergeForwards takes it: the texts are enciphered, while expired_timestamp
    // is a plain number, which the saved record later holds as text.
    std::string ProxyListText(const std::string& ip, const std::string& country) const {
        return R"({"data":[{"ip":")" + Hex(ip) + R"(","port":")" + Hex("1080") + R"(","country_name_en":")" +
               Hex(country) + R"(","city":")" + Hex("Tokyo") + R"(","expired_timestamp":1700000000}]})";
    }

private:
    std::string key_;
    unsigned char mask_ = 0;
};

class SavedForwardsFile : public ::testing::Test {
protected:
    // The tests append file names directly to this path, so it has to end with its separator.
    std::string Folder() const { return folder_.Path(); }

    // What a bind does with the file: read the old list, merge, write.
    MergedForwards Bind(const std::string& path, const std::string& recordsText, const TextMap& fields) {
        // The old list is read before the write replaces it; false asks the merge to add the new
        // records.
        MergedForwards merged = MergeForwards(ReadForwardsFile(path), false, recordsText, fields);
        const auto written = WriteForwardsFile(path, merged.json);
        // EXPECT rather than ASSERT, because an ASSERT returns without a value and cannot be used
        // in a function that returns one.
        EXPECT_TRUE(written) << written.Error();
        return merged;
    }

    tarvel::testing::CTempFolder folder_;
    CIndependentDecoder decoder_;
};

// What the user's bind adds to a proxy's record. The member "extra" is not one that a saved record
// takes over.
TextMap Fields(const std::string& port) {
    return {{"username", "u25"}, {"password", "p@ss"}, {"country_name_en", "Japan"},
            {"listenAddr", "127.0.0.1"}, {"listenPort", port}, {"extra", "ignored"}};
}

}  // namespace

TEST(ForwardsFileName, MatchesVectorsAndStaysInTheFolder) {
    for (const auto& v : Fixture()["forwards_file_name"]) {
        EXPECT_EQ(ForwardsFileName(v["user_id"].asString()), v["file"].asString());
    }
    // An id whose seventh character is "x" to "{" scrambles to text holding "/": those names
    // replace it by "_", and only those.
    for (const std::string id : {"123456x", "abcdefz", "user-0x1"}) {
        std::string scrambled = tarvel::services::ScrambleText(id);
        // Without a "/" in the scrambled text the sample would prove nothing about its
        // replacement.
        ASSERT_NE(scrambled.find('/'), std::string::npos) << id;
        std::replace(scrambled.begin(), scrambled.end(), '/', '_');
        EXPECT_EQ(ForwardsFileName(id), "data" + scrambled + ".dat");
    }
}

TEST_F(SavedForwardsFile, BindsAreReadableByAnIndependentDecoderNewestFirst) {
    const std::string path = Folder() + ForwardsFileName("10086");
    // A missing file reads as an empty text, so the first bind merges with an empty list.
    ASSERT_EQ(ReadForwardsFile(path), "");

    MergedForwards first = Bind(path, decoder_.ProxyListText("203.0.113.5", "Japan"), Fields("30002"));
    EXPECT_EQ(first.boundPorts, "127.0.0.1:30002\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto records = decoder_.ReadFile(path);
    ASSERT_EQ(records.size(), 1u);
    // The record joins the proxy's own members with those of the bind; "extra" is left out.
    EXPECT_EQ(records[0], (std::map<std::string, std::string>{{"ip", "203.0.113.5"},
                                                              {"port", "1080"},
                                                              {"city", "Tokyo"},
                                                              {"expired_timestamp", "1700000000"},
                                                              {"country_name_en", "Japan"},
                                                              {"listenAddr", "127.0.0.1"},
                                                              {"listenPort", "30002"},
                                                              {"username", "u25"},
                                                              {"password", "p@ss"}}));

    // The same proxy again on another port: two records, the newer one first everywhere.
    MergedForwards second = Bind(path, decoder_.ProxyListText("203.0.113.5", "Japan"), Fields("30003"));
    // boundPorts covers the whole merged list, not just the record that was added.
    EXPECT_EQ(second.boundPorts, "127.0.0.1:30003\r\n127.0.0.1:30002\r\n");
    records = decoder_.ReadFile(path);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["listenPort"], "30003");
    EXPECT_EQ(records[1]["listenPort"], "30002");
    // The JSON text and the records of one merge describe the same list, so a caller may use
    // either.
    EXPECT_EQ(ParseForwardRecords(second.json), second.records);

    // Loading without adding publishes the file's list and leaves the file as it is.
    const auto before = fs::last_write_time(path);
    // With true the merge returns the file's list alone; the empty records text and fields add
    // nothing.
    MergedForwards loaded = MergeForwards(ReadForwardsFile(path), true, "", {});
    EXPECT_EQ(loaded.records, second.records);
    EXPECT_EQ(loaded.boundPorts, second.boundPorts);
    EXPECT_EQ(fs::last_write_time(path), before);
}

TEST_F(SavedForwardsFile, AFailedWriteKeepsTheSavedForwardsAndIsLogged) {
    const std::string path = Folder() + ForwardsFileName("10086");
    Bind(path, R"({"data":[{"ip":"203.0.113.5","port":"8001","listenPort":"30000"}]})", Fields("30000"));
    // The new list is made once, before the failing writes, so each attempt tries to save the same
    // text.
    const std::string merged = MergeForwards(ReadForwardsFile(path), false,
                                             R"({"data":[{"ip":"203.0.113.6","port":"8002","listenPort":"30001"}]})",
                                             Fields("30001")).json;
    tarvel::testing::ExpectEachFailedWriteKeepsTheFile(path, [&] {
        const auto wrote = WriteForwardsFile(path, merged);
        // The error text is empty exactly when the write succeeded, so a failure always has
        // something to log.
        EXPECT_EQ(wrote.Error().empty(), wrote.IsOk()) << wrote.Error();
        return wrote.IsOk();
    });
}

TEST_F(SavedForwardsFile, UnreadableFilesAreEmptyListsAndDiscardingRemovesTheFile) {
    const std::string name = ForwardsFileName("7");
    const std::string path = Folder() + name;
    // This text does not unscramble to a list. The merge below treats it as an empty one and holds
    // only the new record.
    std::ofstream(path) << "not a scrambled list";
    MergedForwards merged = MergeForwards(ReadForwardsFile(path), false,
                                          decoder_.ProxyListText("198.51.100.1", "Chile"), Fields("30000"));
    EXPECT_EQ(merged.records.size(), 1u);

    EXPECT_TRUE(DiscardForwardsFile(Folder(), name));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(DiscardForwardsFile(Folder(), name));  // nothing left: it is gone all the same
    EXPECT_FALSE(fs::exists(Folder() + "tmp"));

    // A folder without write permission: neither written nor left half-written.
    ::chmod(Folder().c_str(), 0500);
    // The mode 0500 does not stop root, so the refusal is checked only where the folder really
    // cannot be written.
    if (::access(Folder().c_str(), W_OK) != 0) {  // root may write anyway
        const auto refused = WriteForwardsFile(path, merged.json);
        const std::string& error = refused.Error();
        EXPECT_FALSE(refused);
        EXPECT_NE(error.find("cannot create"), std::string::npos);
        // The message may reach a log, so it must not hold the password from the records being
        // saved.
        EXPECT_EQ(error.find("p@ss"), std::string::npos);
    }
    ::chmod(Folder().c_str(), 0700);
}

// Text values are deciphered from hexadecimal, while numbers, booleans and null become texts: true
// is "1", false "0" and null empty. Nested objects and arrays are skipped, and an element left
// without members gives no record. The arrays of the root object are read one after another into
// one list. A value that is not valid hexadecimal, such as "5G", keeps its name with an empty
// text.
TEST(ParseForwardRecords, ReadsScalarMembersOfEveryArray) {
    CIndependentDecoder d;
    struct Case {
        std::string json;
        std::vector<ForwardRecord> expected;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"garbage", {}},
        {"[1,2]", {}},
        {R"({"data":[]})", {}},
        {R"({"data":[{}, 5, "x", {"o":{"a":1}, "l":[1]}]})", {}},
        {R"({"data":[{"n":-42,"u":7,"t":true,"f":false,"r":1.5,"z":null,"s":")" + d.Hex("abc") + R"("}]})",
         {{{"n", "-42"}, {"u", "7"}, {"t", "1"}, {"f", "0"}, {"r", "1.5"}, {"z", ""}, {"s", "abc"}}}},
        {R"({"code":"200","a":[{"x":")" + d.Hex("1") + R"("}],"b":[{"y":")" + d.Hex("2") + R"("}]})",
         {{{"x", "1"}}, {{"y", "2"}}}},
        {R"({"data":[{"bad":"5G"}]})", {{{"bad", ""}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseForwardRecords(c.json), c.expected) << c.json;
}

// The sign-in's reader of the list text this client writes reads exactly what the JSON library
// reads from it, element by element as the text holds it; any text laid out otherwise (an
// earlier writer, an edit by hand) is left to the JSON library.
TEST(ReadWrittenList, ReadsTheWritersLayoutAndLeavesEveryOtherTextToTheJsonLibrary) {
    // The quote and the backslash in the password and the multi-byte country name test that values
    // go through the hexadecimal form whole, with no JSON escaping involved.
    const ForwardRecord bound = {{"ip", "203.0.113.7"}, {"listenAddr", "127.0.0.1"}, {"listenPort", "30001"},
                                 {"password", "p@ss\"\\1"}, {"username", "u"}, {"country_name_en", "日本"}};
    const ForwardRecord bare = {{"ip", "203.0.113.8"}, {"empty", ""}};
    const std::vector<std::vector<ForwardRecord>> written = {{}, {bound}, {bound, bare, bound}};
    for (const auto& records : written) {
        const std::string json = WriteForwardRecords(records);
        std::vector<ForwardRecord> read;
        std::vector<std::string> elements;
        // The elements are the text of each record as it stands in the list, so a list can take
        // them over without enciphering the values again.
        ASSERT_TRUE(ReadWrittenList(json, read, elements)) << json;
        EXPECT_EQ(read, ParseForwardRecords(json)) << json;
        ASSERT_EQ(elements.size(), records.size());
        // Elements taken from the text are those the list would encipher itself.
        CSavedList taken, made;
        taken.Assign(read, elements);
        made.Assign(read);
        // Both ways of filling the list have to give the same text, or the file would change
        // depending on how it was read.
        EXPECT_EQ(*taken.Json(), *made.Json());
    }

    const std::string one = WriteForwardRecords({bound});
    std::string lowercase = one;
    // The pattern is five characters long, so this is the first digit of the first value. The
    // "data" name does not match, as a line break follows its colon.
    const size_t hex = lowercase.find("\" : \"") + 5;
    lowercase[hex] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowercase[hex])));
    std::string swapped = one;  // two names out of the writer's order
    // Turns "ip" into "pi", which then stands before "listenAddr" and breaks the sorted order of
    // the names.
    std::swap(swapped[swapped.find("\"ip\"") + 1], swapped[swapped.find("\"ip\"") + 2]);
    // Apart from the text cut short, these are valid JSON, but each differs from the writer's
    // layout in one respect. The fast reader has to refuse them rather than guess.
    const std::vector<std::pair<const char*, std::string>> others = {
        {"compact", R"({"data":[{"ip":"3132"}]})"},
        {"a number member", "{\n\t\"data\" : \n\t[\n\t\t{\n\t\t\t\"n\" : 5\n\t\t}\n\t]\n}"},
        {"lower-case hex", lowercase},
        {"names out of order", swapped},
        {"an escaped name", WriteForwardRecords({{{"quo\"te", "1"}}})},
        {"an empty element", "{\n\t\"data\" : \n\t[\n\t\t{}\n\t]\n}"},
        {"cut short", one.substr(0, one.size() - 3)},
        {"a second list", one.substr(0, one.size() - 1) + ",\n\t\"other\" : []\n}"},
    };
    for (const auto& [what, json] : others) {
        std::vector<ForwardRecord> read;
        std::vector<std::string> elements;
        EXPECT_FALSE(ReadWrittenList(json, read, elements)) << what << ": " << json;
        // A refusal leaves both outputs empty, so the caller can turn to the JSON library without
        // clearing a half-read list.
        EXPECT_TRUE(read.empty() && elements.empty()) << what;
    }
}

TEST(RestoreRecords, StartsTheNewestRecordOfEachPortAndMarksOnlyListeningPorts) {
    const uint16_t base = tarvel::testing::FindFreeBlock(6);
    // Holding the second port beforehand makes the start of its record fail, while the system
    // shows the port as used.
    tarvel::testing::CHeldSocket busy(SOCK_STREAM, static_cast<uint16_t>(base + 1));
    ASSERT_TRUE(busy.Ok());
    std::vector<ForwardRecord> saved;
    for (int i = 0; i < 3; ++i) {
        saved.push_back({{"ip", "192.0.2." + std::to_string(10 + i)}, {"port", "1080"},
                         {"listenAddr", "127.0.0.1"}, {"listenPort", std::to_string(base + i)},
                         {"username", "u"}, {"password", "p"}, {"country_name_en", "Peru"}, {"city", "Lima"}});
    }
    // An older record of the first port, after the newer one in the file: not started.
    saved.push_back(saved[0]);
    // The list runs newest first, so this copy at the end is the oldest record of the first port.
    saved.back()["ip"] = "192.0.2.99";
    CPortUsedFree table(base, 6);
    // Keeps the listeners open until the end of the test; if they closed earlier, the table would
    // find their ports free.
    std::vector<std::unique_ptr<tarvel::testing::CHeldSocket>> relays;
    std::vector<TextMap> started;
    // Stands where the relay engine sits: opens a real listener on the record's port, or fails
    // like the engine does when the port is taken.
    const auto outcomes = RestoreRecords(
        WriteForwardRecords(saved),
        [&](const TextMap& params) {
            // Noted before the socket is tried, so the count of three below includes the start
            // that fails.
            started.push_back(params);
            auto relay = std::make_unique<tarvel::testing::CHeldSocket>(
                SOCK_STREAM, static_cast<uint16_t>(std::stoi(params.at("listenPort"))));
            // Any result but 0 counts as not started, and the number is passed on in the outcome.
            if (!relay->Ok()) return 2;
            relays.push_back(std::move(relay));
            return 0;
        },
        [&](const TextMap& entry) { table.ApplyEntry(entry); });

    ASSERT_EQ(started.size(), 3u);
    using State = RestoreOutcome::State;
    // There is one outcome per saved record, in the order of the file, including the replaced
    // record that was never handed to the starter.
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0].state, State::kStarted);
    EXPECT_EQ(outcomes[1].state, State::kNotStarted);
    EXPECT_EQ(outcomes[1].result, 2);
    EXPECT_EQ(outcomes[1].Listen(), "127.0.0.1:" + std::to_string(base + 1));
    EXPECT_EQ(outcomes[2].state, State::kStarted);
    EXPECT_EQ(outcomes[3].state, State::kReplaced);
    EXPECT_EQ(outcomes[3].ip, "192.0.2.99");
    // The starter receives the members it needs; the city stays behind.
    EXPECT_EQ(started[0], (TextMap{{"ip", "192.0.2.10"}, {"port", "1080"}, {"listenAddr", "127.0.0.1"},
                                   {"listenPort", std::to_string(base)}, {"username", "u"}, {"password", "p"},
                                   {"country_name_en", "Peru"}}));
    const auto entries = table.SnapshotTable();
    // The last text of the entry is the record's country, "Peru", not its city, "Lima".
    EXPECT_EQ(entries[0], (PortEntry{"127.0.0.1", std::to_string(base), "Used", "192.0.2.10", "Peru"}));
    // The port is used by another socket, so the system's state stands, but the failed start added
    // no address or country.
    EXPECT_EQ(entries[1], (PortEntry{"127.0.0.1", std::to_string(base + 1), "Used", "", ""}));
    EXPECT_EQ(entries[2], (PortEntry{"127.0.0.1", std::to_string(base + 2), "Used", "192.0.2.12", "Peru"}));
}

// The object "a" is passed over because its array is empty, "data" supplies the records, and "z"
// is no longer read.
TEST(ParseNestedForwardRecords, ReadsTheFirstObjectHoldingRecords) {
    CIndependentDecoder d;
    const std::string answer = R"({"code":200,"a":{"none":[]},"data":{"total":2,"list":[{"username":")" + d.Hex("u25") +
                               R"(","product_type":25},{"username":")" + d.Hex("u9") +
                               R"(","product_type":9}]},"z":{"list":[{"x":"00"}]}})";
    const auto records = ParseNestedForwardRecords(answer);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (ForwardRecord{{"username", "u25"}, {"product_type", "25"}}));
    EXPECT_EQ(records[1].at("username"), "u9");
    // An array directly under the root does not count: the records must sit in an object inside
    // it.
    EXPECT_TRUE(ParseNestedForwardRecords(R"({"data":[{"x":"00"}]})").empty());
}

TEST(MergeForwards, ABatchSavesWhatOneSaveAfterAnotherWould) {
    // An old file with one record, some of whose members are missing.
    const std::string old = WriteForwardRecords({{{"ip", "198.51.100.9"}, {"listenPort", "30000"}}});
    std::vector<ForwardRecord> batch;
    // Both ways start from the same old text; chained then grows by one record per round.
    std::string chained = old, chainedPorts;
    for (int i = 0; i < 3; ++i) {
        const ForwardRecord record = {{"ip", "203.0.113." + std::to_string(i)},
                                      {"port", "1080"},
                                      {"country_name_en", i == 1 ? "" : "Japan"},
                                      {"listenAddr", "192.0.2.10"},
                                      {"listenPort", std::to_string(30001 + i)},
                                      {"username", "u25"},
                                      {"password", "p@ss"},
                                      {"key", "k"}};
        // One bind at a time, as a single request saves: the record is its own fields.
        const MergedForwards step = MergeForwards(chained, false, OneRecordJson(record), record);
        chained = step.json;
        chainedPorts = step.boundPorts;
        // Each new record goes to the front, which gives the batch the order newest first that the
        // single merges produce by themselves.
        batch.insert(batch.begin(), record);
    }
    const MergedForwards once = MergeForwards(old, batch);
    EXPECT_EQ(once.json, chained);
    EXPECT_EQ(once.boundPorts, chainedPorts);
    // The last record added has port 30001 + 2 = 30003 and stands in the first line.
    EXPECT_EQ(once.boundPorts.substr(0, once.boundPorts.find('\n') + 1), "192.0.2.10:30003\r\n");
    EXPECT_EQ(once.records.back().at("listenAddr"), "");  // the old record's missing member, as before
}

TEST(ReadForwardsFileChecked, TellsMissingReadableAndDamagedFilesApart) {
    const tarvel::testing::CTempFolder dir;
    const std::string path = dir.File("data1.dat");
    // Starts with some text so that the checks for an empty one show that the call clears it.
    std::string json = "x";
    EXPECT_EQ(ReadForwardsFileChecked(path, &json), ForwardsFileState::kMissing);
    EXPECT_EQ(json, "");
    const std::string good = WriteForwardRecords({{{"ip", "1.2.3.4"}}});
    ASSERT_TRUE(WriteForwardsFile(path, good));
    EXPECT_EQ(ReadForwardsFileChecked(path, &json), ForwardsFileState::kReadable);
    EXPECT_EQ(json, good);
    // Half a list, bytes that are not JSON, and valid JSON whose root is an array. They go through
    // the normal writer, so the scrambling is intact and only the content is damaged.
    for (const std::string& bad : {good.substr(0, good.size() / 2), std::string("\x01\x02garbage"), std::string("[1,2]")}) {
        ASSERT_TRUE(WriteForwardsFile(path, bad));
        EXPECT_EQ(ReadForwardsFileChecked(path, &json), ForwardsFileState::kDamaged) << bad;
        EXPECT_EQ(json, "");
    }
    std::string keptAs;
    ASSERT_TRUE(SetAsideDamagedFile(path, &keptAs));
    EXPECT_EQ(keptAs, path + ".bad");
    // The plain reader returns the unscrambled text without judging it, so the last damaged
    // content can be checked under its new name.
    EXPECT_EQ(ReadForwardsFile(path + ".bad"), "[1,2]");
    // Setting the file aside takes it away from its path, which then counts as missing, and a new
    // list can be written there.
    EXPECT_EQ(ReadForwardsFileChecked(path, &json), ForwardsFileState::kMissing);

    // A file that is there but cannot be read is damaged, not an empty list to write over: a
    // folder in its place (root reads any file), and a file without read permission.
    std::filesystem::create_directory(path);
    EXPECT_EQ(ReadForwardsFileChecked(path, &json), ForwardsFileState::kDamaged);
    std::filesystem::remove(path);
    // Root can read a file without any permissions, so the case would not arise for it.
    if (::geteuid() != 0) {
        ASSERT_TRUE(WriteForwardsFile(path, good));
        std::filesystem::permissions(path, std::filesystem::perms::none);
        EXPECT_EQ(ReadForwardsFileChecked(path, &json), ForwardsFileState::kDamaged);
        std::filesystem::remove(path);
    }
}

// Each damaged file is kept under a name of its own: ".bad", then ".bad.1", ".bad.2", ...; none
// overwrites an earlier one.
TEST(SetAsideDamagedFile, NumbersTheFilesItKeeps) {
    const tarvel::testing::CTempFolder dir;
    const std::string path = dir.File("data1.dat");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(WriteForwardsFile(path, "damaged " + std::to_string(i)));
        std::string keptAs;
        ASSERT_TRUE(SetAsideDamagedFile(path, &keptAs));
        // The first file gets no number: the names are ".bad", ".bad.1" and ".bad.2" for the
        // rounds 0, 1 and 2.
        EXPECT_EQ(keptAs, path + (i == 0 ? std::string(".bad") : ".bad." + std::to_string(i)));
    }
    EXPECT_EQ(ReadForwardsFile(path + ".bad"), "damaged 0");
    EXPECT_EQ(ReadForwardsFile(path + ".bad.1"), "damaged 1");
    EXPECT_EQ(ReadForwardsFile(path + ".bad.2"), "damaged 2");
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Listen address and port together identify a forward, so the same port on another address is a
// separate one. Records without a port are exempt and all stay, even when they are equal.
TEST(SavedList, HoldsOneRecordPerListenAddressAndPortTheNewest) {
    auto record = [](const char* ip, const char* addr, const char* port) {
        return ForwardRecord{{"ip", ip}, {"listenAddr", addr}, {"listenPort", port}};
    };
    // Newest first throughout, as the file and the binds give them.
    struct Case {
        const char* what;
        std::vector<ForwardRecord> held, added;
        std::vector<ForwardRecord> expected;
    };
    const ForwardRecord a0 = record("203.0.113.1", "127.0.0.1", "30000"), b0 = record("203.0.113.2", "127.0.0.1", "30000");
    const ForwardRecord a1 = record("203.0.113.1", "127.0.0.1", "30001"), c2 = record("203.0.113.3", "127.0.0.1", "30002");
    const ForwardRecord lan0 = record("203.0.113.4", "192.0.2.10", "30000");
    const ForwardRecord bare = record("203.0.113.5", "", ""), bare2 = record("203.0.113.6", "127.0.0.1", "");
    // In the third case, held {a0, c2} and added {a1, b0} give {a1, b0, c2}: b0 has the address
    // and port of a0 and replaces it. Duplicates within the batch, or already in the file, are
    // reduced to the first one as well.
    const std::vector<Case> cases = {
        {"a port rebound to another proxy", {a0, a1, c2}, {b0}, {b0, a1, c2}},
        {"the oldest record rebound", {c2, a1, a0}, {b0}, {b0, c2, a1}},
        {"a batch naming a held port", {a0, c2}, {a1, b0}, {a1, b0, c2}},
        {"a batch naming one port twice", {c2}, {b0, a0}, {b0, c2}},
        {"another address on the same port", {a0}, {lan0}, {lan0, a0}},
        {"a file holding a port twice", {b0, a1, a0}, {}, {b0, a1}},
        {"records without a port", {bare, a0, bare}, {bare2}, {bare2, bare, a0, bare}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ForwardRecord> held = c.held;
        const std::string file = WriteForwardRecords(held);
        std::vector<ForwardRecord> read;
        std::vector<std::string> elements;
        ASSERT_TRUE(ReadWrittenList(file, read, elements));
        // Runs each case with elements enciphered by the list itself and with those taken from the
        // file's text.
        for (const bool fromText : {false, true}) {
            CSavedList list;
            fromText ? list.Assign(read, elements) : list.Assign(read);
            list.Prepend(c.added);
            EXPECT_EQ(*list.Json(), WriteForwardRecords(c.expected));
            std::string ports;
            // A record without a port still gives a line, with nothing after the colon.
            for (const auto& r : c.expected) ports += r.at("listenAddr") + ":" + r.at("listenPort") + "\r\n";
            EXPECT_EQ(list.BoundPorts(), ports);
            EXPECT_EQ(list.Size(), c.expected.size());
        }
        // The whole rewrite merges the same way.
        const MergedForwards merged = MergeForwards(file, c.added);
        EXPECT_EQ(merged.json, WriteForwardRecords(c.expected));
        EXPECT_EQ(merged.records, c.expected);
    }
}
