/*
 * Checks how values stored as text come back through the signed, unsigned and string readers of
 * one ini file, and what writing does to the file. A fixture file supplies the parsing cases,
 * while the write tests work in temporary folders. Later tests add a path that cannot be written,
 * two processes sharing one file, and writes made to fail.
 */
#include "services/ini_file.h"

#include <gtest/gtest.h>

#include <climits>

#include "../platform/test_support.h"
#include "platform/ini_store.h"
#include "platform/paths.h"
#include "support/write_failures.h"
#include "support/temp_folder.h"

namespace tarvel::services {
namespace {

using testing_support::CHelperProcess;
using tarvel::testing::CTempFolder;

TEST(CIniFile, ReadingRulesOfAHandWrittenCrlfFile) {
    const CIniFile ini(true, std::string(TARVEL_FIXTURES_DIR) + "/config_crlf.dat");
    // One stored text is read three ways, because the readers disagree on purpose: "1e3" gives 1
    // as int but 1000 as unsigned, and -15 read as unsigned is 4294967296 - 15 = 4294967281.
    struct Case {
        const char* key;
        int asInt;
        unsigned asUInt;
        const char* asString;
    } cases[] = {
        // key          ReadInt(def 7)  ReadUInt(def 7)  ReadString(def "d")
        {"plain", 42, 42u, "42"},
        {"mixed", 123, 123u, "123abc"},      // leading digits; the floating parse stops at "a"
        {"exponent", 1, 1000u, "1e3"},       // the integer read stops at "e", the floating one does not
        {"negative", -15, 4294967281u, "-15"},
        {"fraction", 3, 3u, "3.99"},         // truncated, not rounded
        {"letters", 0, 0u, "abc"},           // present but not a number
        {"empty", 7, 0u, ""},                // present and empty: the integer default, text ""
        {"spaced", 5, 5u, "5"},
        {"missing", 7, 7u, "d"},             // absent: the defaults
        {"big", INT_MIN, 2147483648u, "2147483648"},  // wraps at 32 bits like the system's reader
    };
    for (const auto& c : cases) {
        // The defaults 7 and "d" match no stored value, so a fallback can be told from a parsed
        // result.
        EXPECT_EQ(ini.ReadInt("Values", c.key, 7), c.asInt) << c.key;
        EXPECT_EQ(ini.ReadUInt("Values", c.key, 7), c.asUInt) << c.key;
        EXPECT_EQ(ini.ReadString("Values", c.key, "d"), c.asString) << c.key;
    }
    EXPECT_EQ(ini.ReadUInt("LOGIN", "H", 0), 123u);
    EXPECT_EQ(ini.ReadInt("ChineseAndEnglish", "id", 0), 2);
    EXPECT_EQ(ini.ReadInt("PortNumber", "n", 0), 0);  // section without the key
}

TEST(CIniFile, MissingFileGivesDefaultsAndWritesRoundTrip) {
    CTempFolder dir;
    // Set before the object is built, because a CIniFile made with false resolves its name under
    // the program folder.
    platform::SetProgramFolderForTesting(dir.WithoutSlash());
    CIniFile ini(false, "config.dat");
    EXPECT_EQ(ini.Path(), dir.WithoutSlash() + "/config.dat");
    EXPECT_EQ(ini.ReadUInt("LOGIN", "H", 0), 0u);
    EXPECT_EQ(ini.ReadInt("PortNumber", "n", 0), 0);
    // The largest 32-bit unsigned value does not fit a signed int, so a write through the signed
    // path would show up as -1.
    ASSERT_TRUE(ini.WriteUInt("LOGIN", "H", 4294967295u));
    ASSERT_TRUE(ini.WriteInt("ChineseAndEnglish", "id", -2));
    ASSERT_TRUE(ini.WriteInt("PortNumber", "n", 120));
    EXPECT_EQ(ini.ReadUInt("LOGIN", "H", 0), 4294967295u);
    EXPECT_EQ(ini.ReadInt("ChineseAndEnglish", "id", 0), -2);
    EXPECT_EQ(ini.ReadString("PortNumber", "n", ""), "120");
    // Pins the exact layout: sections in the order they were first written, no blank lines, no
    // spaces around "=".
    EXPECT_EQ(testing_support::ReadFileText(ini.Path()), "[LOGIN]\nH=4294967295\n[ChineseAndEnglish]\nid=-2\n[PortNumber]\nn=120\n");
    platform::SetProgramFolderForTesting({});
}

TEST(CIniFile, UnwritableFolderReportsFailure) {
    CTempFolder dir;
    // A plain file stands where the path needs a folder, so the write fails even for root, whom
    // permission bits would not stop.
    testing_support::WriteFileText(dir.File("not-a-folder"), "");
    CIniFile ini(true, dir.File("not-a-folder/config.dat"));
    EXPECT_FALSE(ini.WriteInt("PortNumber", "n", 5));
    EXPECT_EQ(ini.ReadInt("PortNumber", "n", 9), 9);
}

TEST(CIniFile, TwoProcessesWritingAtOnceLoseNothing) {
    CTempFolder dir;
    const std::string path = dir.File("config.dat");
    // Written before either process starts, so the last check shows that their writes keep keys
    // they did not touch.
    CIniFile(true, path).WriteInt("LOGIN", "H", 77);
    CHelperProcess a({"ini-write", path, "a", "200"});
    CHelperProcess b({"ini-write", path, "b", "200"});
    EXPECT_EQ(a.Wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(b.Wait(std::chrono::seconds(60)), 0);
    const CIniFile ini(true, path);
    int found = 0;
    // The default -1 equals no index, so a lost key is not counted; two prefixes of 200 keys make
    // 400.
    for (const char* prefix : {"a", "b"})
        for (int i = 0; i < 200; ++i)
            if (ini.ReadInt("keys", prefix + std::to_string(i), -1) == i) ++found;
    EXPECT_EQ(found, 400);
    EXPECT_EQ(ini.ReadUInt("LOGIN", "H", 0), 77u);
}

TEST(CIniFile, AFailedWriteKeepsConfigDatAndIsLogged) {
    CTempFolder dir;
    const std::string path = dir.File("config.dat");
    CIniFile ini(true, path);
    ASSERT_TRUE(ini.WriteInt("Setting", "port_start", 30000));
    ASSERT_TRUE(ini.WriteString("LOGIN", "language", "en"));
    // Each attempt carries a new value, so a write that got through would change the file's
    // content.
    int next = 31000;
    tarvel::testing::ExpectEachFailedWriteKeepsTheFile(path, [&] { return ini.WriteInt("Setting", "port_start", next++); });
}

}  // namespace
}  // namespace tarvel::services
