/*
 * Checks the ini text functions first and then the store that applies them to a file. IniLookup
 * and IniUpdate work on plain strings, so their cases compare whole texts, line ends included. The
 * CIniStore cases use a fresh temporary folder and look at what the file system shows afterwards:
 * the content, the names left in the folder and the permission bits. Failed writes must leave what
 * was on disk as it was.
 */
#include "platform/ini_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_support.h"
#include "support/temp_folder.h"

namespace tarvel::platform {
namespace {

using tarvel::testing::CTempFolder;
using testing_support::ReadFileText;
using testing_support::WriteFileText;

TEST(IniLookup, ReadingRules) {
    // The text mixes CRLF and LF ends and holds the login section twice in different case.
    // H=shadowed must therefore lose to 123abc from the first part, while late=1 from the second
    // part is still found.
    const std::string text =
        "; written by hand\r\n"
        "[LOGIN]\r\n"
        "H=123abc\r\n"
        "  Spaced  =  value with blanks  \r\n"
        "quoted=\"a b\"\r\n"
        "empty=\r\n"
        "eq=a=b\r\n"
        "[Other]\n"
        "H=999\n"
        "[login]\n"
        "late=1\n"
        "H=shadowed\n";
    struct Case {
        const char* section;
        const char* key;
        // Empty optional means the key is missing, which differs from a key whose value is an
        // empty string.
        std::optional<std::string> expected;
    } cases[] = {
        {"LOGIN", "H", "123abc"},
        {"login", "h", "123abc"},             // names compare case-insensitively
        {"LOGIN", "Spaced", "value with blanks"},
        {"LOGIN", "quoted", "a b"},
        {"LOGIN", "empty", ""},               // present but empty is not missing
        {"LOGIN", "eq", "a=b"},
        {"LOGIN", "late", "1"},               // a repeated section continues the first
        {"Other", "H", "999"},
        {"LOGIN", "missing", std::nullopt},
        {"Missing", "H", std::nullopt},
        {"LOGIN", "; written by hand", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IniLookup(text, c.section, c.key), c.expected) << c.section << "/" << c.key;
    }
}

TEST(IniUpdate, ChangesOnlyTheKeyAndKeepsLineEnds) {
    const std::string crlf = "[A]\r\nx=1\r\ny=2\r\n\r\n[B]\r\nx=3\r\n";
    // The value goes in by pointer because null has a meaning of its own: it removes the key.
    const std::string_view nine = "9";
    EXPECT_EQ(IniUpdate(crlf, "A", "y", &nine), "[A]\r\nx=1\r\ny=9\r\n\r\n[B]\r\nx=3\r\n");
    // A new key goes right after the last entry of its section, before the blank line that parts
    // it from [B].
    EXPECT_EQ(IniUpdate(crlf, "A", "z", &nine), "[A]\r\nx=1\r\ny=2\r\nz=9\r\n\r\n[B]\r\nx=3\r\n");
    // A missing section is appended at the end, with the CRLF ends the text already uses.
    EXPECT_EQ(IniUpdate(crlf, "C", "z", &nine), crlf + "[C]\r\nz=9\r\n");
    EXPECT_EQ(IniUpdate(crlf, "A", "x", nullptr), "[A]\r\ny=2\r\n\r\n[B]\r\nx=3\r\n");
    EXPECT_EQ(IniUpdate(crlf, "A", "nope", nullptr), crlf);
    // Empty text has no line end to copy, so plain LF is used.
    EXPECT_EQ(IniUpdate("", "S", "k", &nine), "[S]\nk=9\n");
    EXPECT_EQ(IniUpdate("[S]\nk=1", "S", "j", &nine), "[S]\nk=1\nj=9\n");  // no final line end
}

TEST(CIniStore, WritesReadBackAndMissingFileIsNotAnError) {
    CTempFolder dir;
    CIniStore store(dir.File("config.dat"));
    EXPECT_EQ(store.Read("S", "k"), std::nullopt);
    // Removing from a file that does not exist counts as success, since the key is already absent.
    EXPECT_TRUE(store.Remove("S", "k"));
    const auto written = store.Write("S", "k", "v1");
    ASSERT_TRUE(written) << written.Error();
    ASSERT_TRUE(store.Write("S", "k2", "v2"));
    ASSERT_TRUE(store.Write("S", "k", "v3"));
    EXPECT_EQ(store.Read("S", "k"), "v3");
    EXPECT_EQ(store.Read("S", "k2"), "v2");
    // The second write of k changed its line in place, so k still stands before k2.
    EXPECT_EQ(ReadFileText(store.Path()), "[S]\nk=v3\nk2=v2\n");
    ASSERT_TRUE(store.Remove("S", "k"));
    EXPECT_EQ(store.Read("S", "k"), std::nullopt);
    // Nothing else is left beside the file but the lock file.
    std::vector<std::string> left;
    // Directory iteration has no defined order, so the names are sorted before the comparison.
    for (const auto& entry : std::filesystem::directory_iterator(dir.WithoutSlash())) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"config.dat", "config.dat.lock"}));
}

TEST(CIniStore, RefusesTextsThatWouldBreakTheFile) {
    CTempFolder dir;
    CIniStore store(dir.File("config.dat"));
    EXPECT_FALSE(store.Write("S", "k", "two\nlines"));
    // The first equals sign ends the key, so a line a=b=v would read back as key a with value b=v.
    EXPECT_FALSE(store.Write("S", "a=b", "v"));
    EXPECT_FALSE(store.Write("S]", "k", "v"));
    EXPECT_FALSE(store.Write("", "k", "v"));
    // The refusals come before anything is created on disk.
    EXPECT_FALSE(std::filesystem::exists(store.Path()));
}

TEST(CIniStore, FileModes) {
    CTempFolder dir;
    auto modeOf = [](const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // Keeps the permission bits and drops the file type bits, so the result compares directly
        // with an octal mode.
        return st.st_mode & 0777;
    };
    // A credential store is 0600 even when an older copy of the file was readable by others.
    const std::string secret = dir.File("user.ini");
    WriteFileText(secret, "[A]\nx=1\n");
    ::chmod(secret.c_str(), 0644);
    CIniStore forced(secret);
    forced.SetFileMode(0600, true);
    ASSERT_TRUE(forced.Write("A", "y", "2"));
    EXPECT_EQ(modeOf(secret), 0600u);
    EXPECT_EQ(forced.Read("A", "x"), "1");

    // Otherwise an existing file keeps its mode across the rename.
    const std::string plain = dir.File("config.dat");
    WriteFileText(plain, "[A]\n");
    ::chmod(plain.c_str(), 0640);
    CIniStore kept(plain);
    ASSERT_TRUE(kept.Write("A", "y", "2"));
    EXPECT_EQ(modeOf(plain), 0640u);
}

TEST(CIniStore, WhatCannotBeReadIsNotReplaced) {
    // A folder where the file should be: opening works, reading fails. The store must give up
    // rather than write a new file that would drop whatever was there.
    CTempFolder dir;
    const std::string path = dir.File("config.dat");
    std::filesystem::create_directory(path);
    // The inner file shows afterwards that the folder was neither replaced nor emptied.
    WriteFileText(path + "/inside", "keep");
    CIniStore store(path);
    const auto refused = store.Write("A", "x", "2");
    EXPECT_FALSE(refused);
    EXPECT_NE(refused.Error().find("cannot read"), std::string::npos) << refused.Error();
    EXPECT_EQ(ReadFileText(path + "/inside"), "keep");
    // A read has no error to report here: unreadable looks the same as missing, and the reason
    // comes from Write.
    EXPECT_EQ(store.Read("A", "x"), std::nullopt);
}

}  // namespace
}  // namespace tarvel::platform
