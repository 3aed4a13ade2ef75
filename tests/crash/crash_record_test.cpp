/*
 * Pins the byte layout of the crash record, how over-long texts are cut, and the strings and paths
 * derived for a crash report. The record tests build a record from given texts, or from the
 * client's own data, and read it back both by field and as raw bytes. The entry tests build UTF-16
 * name and value entries for an executable name and turn them back into UTF-8, either one by one
 * or as a single report text. The last test derives the dump folder from the environment and the
 * reporter path from the program folder.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "platform/paths.h"
#include "services/crash_handler.h"
#include "services/settings.h"
#include "support/env_override.h"

namespace tarvel::services {
namespace {

// The gaps between offsets fix the field sizes: appId, appName and version take 64 bytes each, and
// each reserved text takes 260, since 192 + 260 = 452 and 452 + 260 = 712.
TEST(CrashInfoRecord, FieldsSitAtTheirOffsets) {
    EXPECT_EQ(offsetof(CrashInfoRecord, appId), 0u);
    EXPECT_EQ(offsetof(CrashInfoRecord, appName), 64u);
    EXPECT_EQ(offsetof(CrashInfoRecord, version), 128u);
    EXPECT_EQ(offsetof(CrashInfoRecord, reserved1), 192u);
    EXPECT_EQ(offsetof(CrashInfoRecord, reserved2), 452u);
    EXPECT_EQ(offsetof(CrashInfoRecord, executablePath), 712u);
}

// One byte of each field stays for the terminator: 100 characters become 63 in a 64-byte field,
// and 300 become 259 in the path's 260.
TEST(CrashInfoRecord, TextsAreCutToTheirFieldsAndTheRestIsZero) {
    const std::string longId(100, 'i');
    const std::string longPath(300, 'p');
    const CrashInfoRecord record = MakeCrashInfoRecord(longId, "tarvel", "1.0.0.5", longPath);
    EXPECT_EQ(std::string(record.appId), std::string(63, 'i'));
    EXPECT_EQ(std::string(record.executablePath), std::string(259, 'p'));
    EXPECT_STREQ(record.appName, "tarvel");
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    // Everything after "tarvel" in its field, the whole of both reserved texts.
    for (std::size_t i = 64 + 6; i < 128; ++i) EXPECT_EQ(bytes[i], 0) << i;
    for (std::size_t i = 192; i < 712; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(CrashInfoRecord, ClientRecordNamesThisProgram) {
    const CrashInfoRecord record = ClientCrashInfoRecord();
    EXPECT_STREQ(record.appId, "tarvel_id");
    EXPECT_STREQ(record.appName, "tarvel");
    EXPECT_EQ(record.version, Version());
    EXPECT_EQ(record.executablePath, platform::ExecutablePath());
    EXPECT_STREQ(record.reserved1, "");
    EXPECT_STREQ(record.reserved2, "");
}

// The crash-info-struct entry leaves no trace in this text; just type and channel do.
TEST(CrashCustomEntries, ReportTextFromTheEntries) {
    struct Case {
        std::string executable, text;
    };
    const Case cases[] = {
        {"tarvel", "type=tarvel&channel=dev&report=x-man"},
        {"代理", "type=代理&channel=dev&report=x-man"},
        {"a\U0001F600b", "type=a\U0001F600b&channel=dev&report=x-man"},  // a surrogate pair
        // Values hold 63 units: a longer file name is cut.
        {std::string(80, 'x'), "type=" + std::string(63, 'x') + "&channel=dev&report=x-man"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CrashReportText(MakeCrashCustomEntries(c.executable)), c.text) << c.executable;
    }
}

TEST(CrashCustomEntries, OrderAndNames) {
    const auto entries = MakeCrashCustomEntries("tarvel");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(CrashUtf16ToUtf8(entries[0].name, 64), "crash-info-struct");
    EXPECT_EQ(CrashUtf16ToUtf8(entries[0].value, 64), "");
    EXPECT_EQ(CrashUtf16ToUtf8(entries[1].name, 64), "type");
    EXPECT_EQ(CrashUtf16ToUtf8(entries[2].name, 64), "channel");
    EXPECT_EQ(CrashUtf16ToUtf8(entries[2].value, 64), "dev");
}

TEST(CrashFolders, DumpFolderUnderTheCacheAndReporterBesideTheClient) {
    {
        // The inner scope ends the override before the reporter path is checked.
        const tarvel::testing::CEnvOverride cache("XDG_CACHE_HOME", "/some/cache");
        EXPECT_EQ(CrashDumpFolder(), "/some/cache/tarvel/x-temp/");
    }

    platform::SetProgramFolderForTesting("/opt/tarvel");
    EXPECT_EQ(CrashReporterPath(), "/opt/tarvel/crashreport");
    platform::SetProgramFolderForTesting("");
}

}  // namespace
}  // namespace tarvel::services
