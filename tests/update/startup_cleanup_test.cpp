/*
 * Checks the cleanup that runs when the program starts after an update. The archives left in
 * "autoTemp" tell which "_tmp" copies belong to that update: "autoTemp/res/notes.txt.zip" stands
 * for "res/notes.txt_tmp". Those copies go first in importance, then the folder itself, and the
 * constructor of the client triggers the same cleanup.
 */
#include "update/startup_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/sockets.h"
#include "update/update_client.h"
#include "update_fixtures.h"

namespace tarvel::update {
namespace {

using testing::CTempFolder;
using testing::Exists;
using testing::WriteFile;

TEST(StartupCleanupTest, RemovesTheTemporaryFolderAndTheMatchingAsideCopies) {
    CTempFolder dir;
    const std::string& p = dir.Path();
    WriteFile(p + "tarvel", "new");
    WriteFile(p + "tarvel_tmp", "old, still running");
    WriteFile(p + "res/notes.txt_tmp", "old notes");
    // No "other.zip" lies in "autoTemp", so this copy has to survive although its name ends in
    // "_tmp".
    WriteFile(p + "other_tmp", "not from this update");
    WriteFile(p + "autoTemp/tarvel.zip", "archive");
    WriteFile(p + "autoTemp/res/notes.txt.zip", "archive");
    WriteFile(p + "autoTemp/.partial", "hidden");
    // The old program is still open (running) when the new copy cleans up.
    const int open = ::open((p + "tarvel_tmp").c_str(), O_RDONLY);
    // The descriptor stays open across the cleanup: on Linux a name can be removed while the file
    // is in use, and its data lives on until the last descriptor is closed.
    ASSERT_GE(open, 0);

    CleanUpAfterUpdate(p);
    ::close(open);
    EXPECT_FALSE(Exists(p + "autoTemp"));
    EXPECT_FALSE(Exists(p + "tarvel_tmp"));
    EXPECT_FALSE(Exists(p + "res/notes.txt_tmp"));
    EXPECT_TRUE(Exists(p + "other_tmp"));
    EXPECT_TRUE(Exists(p + "tarvel"));
    EXPECT_TRUE(Exists(p + "res"));
}

TEST(StartupCleanupTest, ALinkInPlaceOfTheTemporaryFolderIsRemovedNotFollowed) {
    CTempFolder dir, elsewhere;
    WriteFile(elsewhere.Path() + "keep.zip", "not ours");
    // This name matches "keep.zip" behind the link. If the cleanup listed the link's target, it
    // would take this file for an aside copy and delete it.
    WriteFile(dir.Path() + "program/keep_tmp", "not from an update");
    ASSERT_EQ(::symlink(elsewhere.Path().c_str(), (dir.Path() + "program/autoTemp").c_str()), 0);
    CleanUpAfterUpdate(dir.Path() + "program/");
    // Exists looks at the link itself, so this shows that the link is gone, whatever became of its
    // target.
    EXPECT_FALSE(Exists(dir.Path() + "program/autoTemp"));
    EXPECT_TRUE(Exists(elsewhere.Path() + "keep.zip"));
    EXPECT_TRUE(Exists(dir.Path() + "program/keep_tmp"));
}

TEST(StartupCleanupTest, ConstructingTheClientCleansUpOnce) {
    CTempFolder dir;
    WriteFile(dir.Path() + "autoTemp/a.zip", "archive");
    WriteFile(dir.Path() + "a_tmp", "old");
    CUpdateClient client(dir.Path());
    // Checked before Run is called, so the constructor alone must have done the cleanup.
    EXPECT_FALSE(Exists(dir.Path() + "autoTemp"));
    EXPECT_FALSE(Exists(dir.Path() + "a_tmp"));
    CleanUpAfterUpdate(dir.Path());  // nothing left: harmless
    EXPECT_TRUE(Exists(dir.Path()));

    // The client downloads into "autoTemp" of the program folder: a run whose download cannot
    // connect leaves that folder, and nothing outside it, behind.
    client.Run("<update><url>https://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) +
               "/update/</url><file md5=\"" + testing::Md5Of("new") + "\" path=\"a.zip\" zip=\"1\"/>"
               "<text version_name=\"V1.0.0.6\"/></update>");
    // The folder was empty after the cleanup, so whatever is listed now comes from Run. No
    // callbacks were set, so Run has to work without them.
    const std::vector<std::string> left = testing::Snapshot(dir.Path());
    ASSERT_FALSE(left.empty());
    // The list is sorted and a folder's name precedes the longer names inside it, so "autoTemp/"
    // comes first.
    EXPECT_EQ(left.front(), "autoTemp/");
    for (const std::string& entry : left) EXPECT_EQ(entry.rfind("autoTemp/", 0), 0u) << entry;
}

}  // namespace
}  // namespace tarvel::update
