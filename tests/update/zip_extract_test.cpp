/*
 * Runs ExtractArchive on small archives built in temporary folders and checks the files, modes and
 * errors it leaves behind. The tests cover a normal archive, item names that point outside the
 * target folder, and input that is no archive at all. The refused string tells the last two apart:
 * it carries the offending item name in one case and stays empty in the other.
 */
#include "update/zip_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "update_fixtures.h"

namespace tarvel::update {
namespace {

using testing::CTempFolder;
using testing::Exists;
using testing::MakeZip;
using testing::ReadFile;
using testing::WriteFile;

// Masks off the file type bits and keeps the permission bits. A missing file gives 0, which
// matches none of the expected modes.
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ZipExtractTest, WritesItemsUnderTheirStoredNamesWithModes) {
    CTempFolder dir;
    const std::string temp = dir.Path() + "autoTemp/";
    const std::string program = dir.Path();
    // This copy lies in the program folder, not in the extraction folder. The archive does not
    // mark "helper" as executable, so the 0755 expected below has to come from this file.
    WriteFile(program + "helper", "old helper", 0755);  // installed executable
    // 3145745 bytes, an odd size, so copying in even-sized blocks must end with a partial one.
    const std::string big(3 * 1024 * 1024 + 17, 'z');
    MakeZip(temp + "pkg.zip", {{"res/", "", false, true},
                               {"res/notes.txt", "new notes"},
                               {"tarvel", "new program", true},
                               {"helper", "new helper"},
                               {"data/big.bin", big}});
    std::string refused;
    const auto extracted = ExtractArchive(temp + "pkg.zip", temp, program, &refused);
    ASSERT_TRUE(extracted) << extracted.Error();
    EXPECT_EQ(ReadFile(temp + "res/notes.txt"), "new notes");
    EXPECT_EQ(ReadFile(temp + "tarvel"), "new program");
    EXPECT_EQ(ReadFile(temp + "data/big.bin"), big);
    EXPECT_EQ(ModeOf(temp + "tarvel"), 0755u);         // marked in the archive
    EXPECT_EQ(ModeOf(temp + "helper"), 0755u);         // replaces an executable
    EXPECT_EQ(ModeOf(temp + "res/notes.txt"), 0644u);  // never group- or world-writable
    EXPECT_TRUE(Exists(temp + "pkg.zip"));              // the archive stays
}

TEST(ZipExtractTest, RefusesItemsThatLeaveTheFolderBeforeWritingAnything) {
    const char* names[] = {"../x", "/tmp/abs-x", "a/../../x", "..\\x", "C:\\x", "res/../../x"};
    for (const char* name : names) {
        CTempFolder dir;
        const std::string temp = dir.Path() + "program/autoTemp/";
        // The harmless item comes first: an extractor that checked each name just before writing
        // would leave first.txt behind and change the snapshot.
        MakeZip(temp + "pkg.zip", {{"first.txt", "harmless"}, {name, "escaped"}});
        const auto before = testing::Snapshot(dir.Path());
        std::string refused;
        EXPECT_FALSE(ExtractArchive(temp + "pkg.zip", temp, dir.Path() + "program/", &refused)) << name;
        EXPECT_EQ(refused, name);
        EXPECT_EQ(testing::Snapshot(dir.Path()), before) << name;
        // The snapshot covers just the temporary folder, so the absolute name needs its own check.
        EXPECT_FALSE(Exists("/tmp/abs-x"));
    }
}

TEST(ZipExtractTest, BrokenArchiveFails) {
    CTempFolder dir;
    // Starts with the signature of a zip local file header, so a look at the first four bytes
    // alone would accept it.
    WriteFile(dir.Path() + "pkg.zip", "PK\x03\x04 this is not an archive");
    std::string refused;
    const auto broken = ExtractArchive(dir.Path() + "pkg.zip", dir.Path(), dir.Path(), &refused);
    EXPECT_FALSE(broken);
    EXPECT_FALSE(broken.Error().empty());
    EXPECT_TRUE(refused.empty());
    EXPECT_FALSE(ExtractArchive(dir.Path() + "missing.zip", dir.Path(), dir.Path(), &refused));
}

}  // namespace
}  // namespace tarvel::update
