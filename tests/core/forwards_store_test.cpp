// The saved-forwards store keeps the records enciphered as the file holds them and writes only
// what changed; its file must stay byte for byte what the whole rewrite of every save gave.
#include "core/forwards_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "forwarding/saved_forwards.h"
#include "platform/file_write.h"
#include "platform/paths.h"
#include "support/temp_folder.h"

using namespace tarvel;
using forwarding::ForwardRecord;

namespace {

constexpr const char* kUser = "10086";

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The writer the store replaced, kept as the reference: every save read the file, parsed it,
// merged the new records in front and serialised and enciphered the whole list again; a removal
// did the same without the records of the port.
class COldWriter {
public:
    explicit COldWriter(std::string path) : path_(std::move(path)) {}

    std::string Save(std::vector<ForwardRecord> newest, bool write) {
        std::string old;
        (void)forwarding::ReadForwardsFileChecked(path_, &old);
        forwarding::MergedForwards merged = forwarding::MergeForwards(old, std::move(newest));
        boundPorts_ = merged.boundPorts;
        if (write) (void)forwarding::WriteForwardsFile(path_, merged.json);
        return merged.json;
    }
    bool Remove(const std::string& listenPort, std::string* stored) {
        auto records = forwarding::ParseForwardRecords(forwarding::ReadForwardsFile(path_));
        const auto removed = std::erase_if(records, [&](const ForwardRecord& r) {
            auto it = r.find("listenPort");
            return it != r.end() && it->second == listenPort;
        });
        if (removed == 0) return false;
        forwarding::MergedForwards merged = forwarding::MergeForwards(forwarding::WriteForwardRecords(records), {});
        boundPorts_ = merged.boundPorts;
        *stored = merged.json;
        (void)forwarding::WriteForwardsFile(path_, merged.json);
        return true;
    }
    const std::string& BoundPorts() const { return boundPorts_; }

private:
    std::string path_;
    std::string boundPorts_;
};

ForwardRecord Bound(const std::string& ip, const std::string& listenPort) {
    return {{"ip", ip},           {"port", "1080"},       {"listenAddr", "192.0.2.10"}, {"listenPort", listenPort},
            {"username", "u25"},  {"password", "p@ss\"1"}, {"country_name_en", "Japan"}, {"key", "k"}, {"type", "txt"}};
}

struct Step {
    enum Kind { kSignIn, kSave, kFailedSave, kRemove, kOutsideWrite } kind;
    std::vector<ForwardRecord> records;  // kSave, kFailedSave: newest first
    std::string text;                    // kRemove: the port; kOutsideWrite: the J written
    const char* what;
};

}  // namespace

// A file of an earlier version (numbers, booleans, lowercase hex, a nested member, names the JSON
// writer escapes, records without a listen address or port) goes through sign-in, single and batch
// saves, removals, a save whose write fails and a file replaced from outside: after every step the
// store's file, its list and its bound ports are those of the whole rewrite.
TEST(ForwardsStore, WritesTheBytesTheWholeRewriteWrote) {
    const tarvel::testing::CTempFolder storeDir, oldDir;
    platform::SetProgramFolderForTesting(storeDir.Path());
    const std::string name = forwarding::ForwardsFileName(kUser);
    const std::string storePath = storeDir.File(name), oldPath = oldDir.File(name);

    const std::string earlier = R"({"data":[)"
                                R"({"ip":"a1b2","listenPort":30001,"listenAddr":"3132372E302E302E31","ok":true},)"
                                R"({"port":1080.5,"nested":{"x":"00"},"名前":"3132","quo\"te":"33"},)"
                                R"({"listenPort":"3330303033","listenAddr":"","z":null}],"other":[{"a":"3132"}]})";
    const std::string outside = forwarding::WriteForwardRecords({Bound("198.51.100.7", "30100"), Bound("198.51.100.8", "30101")});
    const std::vector<Step> steps = {
        {Step::kSignIn, {}, "", "sign-in reads the earlier file"},
        {Step::kSave, {Bound("203.0.113.1", "30002")}, "", "one bind"},
        {Step::kSave, {Bound("203.0.113.4", "30005"), Bound("203.0.113.3", "30004"), Bound("203.0.113.2", "30002")}, "",
         "a batch, one of its ports bound before"},
        {Step::kRemove, {}, "30002", "the release of a port two records name"},
        {Step::kRemove, {}, "39999", "the release of a port no record names"},
        {Step::kFailedSave, {Bound("203.0.113.5", "30006")}, "", "a bind whose write fails"},
        {Step::kSave, {Bound("203.0.113.6", "30007")}, "", "the next bind reads the file again"},
        {Step::kOutsideWrite, {}, outside, "the file replaced from outside"},
        {Step::kSave, {Bound("203.0.113.7", "30008")}, "", "a bind after it"},
        {Step::kRemove, {}, "30100", "a release after it"},
        {Step::kSignIn, {}, "", "a sign-in of the same account"},
        {Step::kRemove, {}, "30101", "a release"},
        {Step::kRemove, {}, "30008", "the release of the last record"},
        {Step::kSave, {Bound("203.0.113.9", "30009")}, "", "a bind onto the empty list"},
    };

    ASSERT_TRUE(forwarding::WriteForwardsFile(storePath, earlier));
    ASSERT_TRUE(forwarding::WriteForwardsFile(oldPath, earlier));
    core::CForwardsStore store;
    COldWriter old(oldPath);
    std::vector<std::string> notices;
    const auto notice = [&](const std::string& text) { notices.push_back(text); };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::string stored, expected;
        const auto keep = [&](const forwarding::ListText& json) { stored = *json; };
        switch (step.kind) {
            case Step::kSignIn:
                store.Save(kUser, {}, false, notice, keep);
                expected = old.Save({}, false);
                break;
            case Step::kSave:
                store.Save(kUser, step.records, true, notice, keep);
                expected = old.Save(step.records, true);
                break;
            case Step::kFailedSave: {
                const platform::CFailFileWriteAt failing(1, ENOSPC);
                store.Save(kUser, step.records, true, notice, keep);
                ASSERT_TRUE(failing.Fired());
                expected = old.Save(step.records, false);
                ASSERT_EQ(notices.size(), 1u);
                break;
            }
            case Step::kRemove: {
                const bool removed = old.Remove(step.text, &expected);
                bool storeRemoved = false;
                EXPECT_TRUE(store.Remove(kUser, step.text, keep, storeRemoved));
                EXPECT_EQ(storeRemoved, removed);
                break;
            }
            case Step::kOutsideWrite:
                ASSERT_TRUE(forwarding::WriteForwardsFile(storePath, step.text));
                ASSERT_TRUE(forwarding::WriteForwardsFile(oldPath, step.text));
                continue;
        }
        EXPECT_EQ(stored, expected);
        EXPECT_EQ(store.BoundPorts(), old.BoundPorts());
        ASSERT_EQ(Bytes(storePath), Bytes(oldPath));
    }
    EXPECT_EQ(notices.size(), 1u);
    // The list went through every kind of record: the last file names the last bind only.
    EXPECT_EQ(store.BoundPorts(), "192.0.2.10:30009\r\n");
}
