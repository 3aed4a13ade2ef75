/*
 * Checks the XML record of moved files, both its exact text and the way it is written to disk.
 * MoveRecordText builds the text that WriteMoveRecord stores in the folder, so the file tests
 * compare the disk with that function and only the first test spells the layout out.
 */
#include "update/move_record.h"

#include <gtest/gtest.h>

#include "support/write_failures.h"
#include "update/update_paths.h"
#include "update_fixtures.h"

namespace tarvel::update {
namespace {

TEST(MoveRecordTest, ExactLayout) {
    const std::vector<UpdateItem> items = {{"tarvel", "0cc175b9c0f1b6a831c399e269772661"},
                                           {"res\\notes & more.txt", "92eb5ffee6ae2fec3ad71c777531578f"}};
    // Lines end in CR LF and zip="1" is written for both items. Backslashes stay as they are, but
    // "&" has to become "&amp;" or the record would not be valid XML.
    EXPECT_EQ(MoveRecordText(items),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
              "<update>\r\n"
              "\t<file md5=\"0cc175b9c0f1b6a831c399e269772661\" zip=\"1\" path=\"tarvel\" />\r\n"
              "\t<file md5=\"92eb5ffee6ae2fec3ad71c777531578f\" zip=\"1\" path=\"res\\notes &amp; more.txt\" />\r\n"
              "</update>\r\n");
}

TEST(MoveRecordTest, ReplacesAnOlderRecord) {
    testing::CTempFolder dir;
    // The old content is longer on purpose: overwriting it without truncation would leave its tail
    // behind the new record.
    testing::WriteFile(dir.Path() + kMoveRecordName, "old record that is much longer than the new one ...........");
    const auto written = WriteMoveRecord(dir.Path(), {{"a", "b"}});
    ASSERT_TRUE(written) << written.Error();
    EXPECT_EQ(testing::ReadFile(dir.Path() + kMoveRecordName), MoveRecordText({{"a", "b"}}));
    // The record must be the sole name in the folder, so a helper file left over from writing
    // would fail here.
    EXPECT_EQ(testing::FolderNames(dir.Path()), std::vector<std::string>{kMoveRecordName});
    EXPECT_FALSE(WriteMoveRecord(dir.Path() + "missing/", {{"a", "b"}}));
}

TEST(MoveRecordTest, AFailedWriteKeepsTheOlderRecordAndIsLogged) {
    testing::CTempFolder dir;
    testing::WriteFile(dir.Path() + kMoveRecordName, MoveRecordText({{"old", "0cc175b9c0f1b6a831c399e269772661"}}));
    testing::ExpectEachFailedWriteKeepsTheFile(dir.Path() + kMoveRecordName, [&] {
        const auto wrote = WriteMoveRecord(dir.Path(), {{"new", "92eb5ffee6ae2fec3ad71c777531578f"}});
        // An error text is present exactly when the write failed.
        EXPECT_EQ(wrote.Error().empty(), wrote.IsOk()) << wrote.Error();
        return wrote.IsOk();
    });
}

}  // namespace
}  // namespace tarvel::update
