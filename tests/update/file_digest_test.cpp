/*
 * Checks the digest of a single file and the table that maps the digest of each installed file to
 * its path below the program folder. The tests build a temporary folder, fill it with known
 * contents and compare the results with digests obtained separately, as literals or from Md5Of.
 */
#include "update/file_digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update_fixtures.h"

namespace tarvel::update {
namespace {

using testing::CTempFolder;
using testing::WriteFile;

TEST(FileDigestTest, KnownDigestsAcrossBlockBoundaries) {
    CTempFolder dir;
    struct Case {
        std::string content;
        const char* md5;
    };
    // An empty file has a digest of its own, so an empty string can mean failure, as the checks
    // after the loop expect. The last content spans 15625 MD5 blocks of 64 bytes.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const Case& c : cases) {
        WriteFile(dir.Path() + "f", c.content);
        EXPECT_EQ(FileMd5(dir.Path() + "f"), c.md5) << c.content.size() << " bytes";
    }
    EXPECT_EQ(FileMd5(dir.Path() + "missing"), "");
    EXPECT_EQ(FileMd5(dir.Path()), "");  // a folder cannot be read as a file
}

TEST(FileDigestTest, TableHoldsInstalledFilesOnly) {
    CTempFolder dir;
    const std::string& p = dir.Path();
    WriteFile(p + "tarvel", "program");
    WriteFile(p + "res/notes.txt", "notes");
    WriteFile(p + "res/deep/more.txt", "more");
    WriteFile(p + "tarvel_tmp", "moved aside");           // "_tmp" never counts as installed
    WriteFile(p + "res/x_tmp.txt", "moved aside too");
    WriteFile(p + "autoTemp/tarvel", "downloaded");       // the temporary folder is not installed
    WriteFile(p + "res/autoTemp/y", "also skipped");
    WriteFile(p + ".hidden", "dot file");
    WriteFile(p + ".git/config", "dot folder");
    std::map<std::string, std::string> table;
    ASSERT_TRUE(BuildLocalFileTable(p, &table));
    // The digest is the key, so two files of equal content would share one entry; the contents
    // here differ to give each file its own.
    const std::map<std::string, std::string> expected = {
        {testing::Md5Of("program"), "tarvel"},
        {testing::Md5Of("notes"), "res/notes.txt"},
        {testing::Md5Of("more"), "res/deep/more.txt"},
    };
    EXPECT_EQ(table, expected);
}

// A folder that cannot be listed must give false, not a successful empty table, or every file
// would look as if it were not installed.
TEST(FileDigestTest, UnlistableFolderFails) {
    CTempFolder dir;
    std::map<std::string, std::string> table;
    EXPECT_FALSE(BuildLocalFileTable(dir.Path() + "nowhere/", &table));
}

}  // namespace
}  // namespace tarvel::update
