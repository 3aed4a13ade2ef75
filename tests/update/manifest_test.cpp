/*
 * Checks how manifest text becomes a URL, file entries and three display texts, and how the paths
 * in it are judged and converted. Parsing is tested apart from path safety: ParseManifest takes a
 * path as it stands, and IsSafeFilePath decides on it separately.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace tarvel::update {
namespace {

TEST(ManifestTest, ReadsUrlEntriesAndTheFirstThreeTexts) {
    const std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<update>
  <url>https://127.0.0.1:4443/update/</url>
  <file md5="0CC175B9C0F1B6A831C399E269772661" path="tarvel.zip" zip="1"/>
  <file md5="92eb5ffee6ae2fec3ad71c777531578f" path="res\notes.txt.zip"/>
  <text version_name="V1.0.0.6"/>
  <text version_name="\u4fee\u590d bugs"/>
  <text version_name="faster \start"/>
  <text version_name="not shown"/>
</update>)";
    Manifest m;
    ASSERT_TRUE(ParseManifest(text, &m));
    EXPECT_EQ(m.url, "https://127.0.0.1:4443/update/");
    ASSERT_EQ(m.files.size(), 2u);
    EXPECT_EQ(m.files[0].md5, "0cc175b9c0f1b6a831c399e269772661");  // compared in lower case
    EXPECT_EQ(m.files[0].path, "tarvel.zip");
    EXPECT_EQ(m.files[1].path, "res\\notes.txt.zip");
    EXPECT_EQ(m.texts[0], "V1.0.0.6");
    EXPECT_EQ(m.texts[1], "修复 bugs");
    EXPECT_EQ(m.texts[2], "faster start");  // a backslash before anything but "u" is dropped
}

// Texts that are not in the document come back as empty strings, and a document without file
// entries still parses.
TEST(ManifestTest, MissingTextsAreEmpty) {
    Manifest m;
    ASSERT_TRUE(ParseManifest(R"(<update><url>u</url><text version_name="V2"/></update>)", &m));
    EXPECT_EQ(m.texts[0], "V2");
    EXPECT_EQ(m.texts[1], "");
    EXPECT_EQ(m.texts[2], "");
    EXPECT_TRUE(m.files.empty());
}

TEST(ManifestTest, RefusesTextThatIsNotAnUpdateDocument) {
    Manifest m;
    // Besides broken XML, a well-formed document with another root element is refused too, so a
    // foreign answer is not taken for an update with no files.
    for (const char* text : {"", "not xml", "<update><file path='a.zip'></update>", "<other><url>x</url></other>",
                             "{\"code\":404}"}) {
        EXPECT_FALSE(ParseManifest(text, &m)) << text;
    }
}

TEST(ManifestTest, PathsThatCouldLeaveTheFolderAreUnsafe) {
    struct Case {
        const char* path;
        bool safe;
    };
    // Both slash kinds separate parts, and each part is judged whole: "a..b.zip" and "..." pass,
    // while a part equal to ".." or "." fails. "c:x.zip" fails for its drive letter even without a
    // slash, and "res\\" because no file name follows.
    const Case cases[] = {
        {"tarvel.zip", true},       {"res\\notes.txt.zip", true}, {"res/notes.txt.zip", true},
        {"a..b.zip", true},         {"...", true},                {"", false},
        {"/etc/passwd.zip", false}, {"\\server\\x.zip", false},   {"C:\\x.zip", false},
        {"c:x.zip", false},         {"..\\x.zip", false},         {"../x.zip", false},
        {"res\\..\\..\\x", false},  {"res/../x.zip", false},      {"res\\..", false},
        {"res\\", false},           {"res/.", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSafeFilePath(c.path), c.safe) << c.path;
    // The explicit length keeps the zero byte inside the string; without it the constructor would
    // stop at "a", which is a different path.
    EXPECT_FALSE(IsSafeFilePath(std::string("a\0b.zip", 7)));
    EXPECT_TRUE(IsSafeRelativePath("res/"));  // a folder item of an archive
    EXPECT_FALSE(IsSafeRelativePath("../res/"));
}

TEST(ManifestTest, InstalledNameDropsTheLastFourCharacters) {
    EXPECT_EQ(InstalledName("tarvel.zip"), "tarvel");
    EXPECT_EQ(InstalledName("res\\notes.txt.zip"), "res\\notes.txt");
    EXPECT_EQ(InstalledName("lib.so.ZIP"), "lib.so");
    // With nothing before the suffix the installed name is empty, so a caller has to refuse such
    // an entry.
    EXPECT_EQ(InstalledName(".zip"), "");
    EXPECT_EQ(ToSlashes("res\\sub\\a"), "res/sub/a");
}

}  // namespace
}  // namespace tarvel::update
