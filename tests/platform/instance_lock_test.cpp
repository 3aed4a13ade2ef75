/*
 * Tests the single-instance lock between real processes, and the local socket whose path lies
 * beside it. Helper processes try to take the lock and print one word about the outcome, and
 * reading that line also tells the test that the helper has got that far. Killing a helper stands
 * for a crash, after which the lock must be free for the next taker.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/local_socket.h"
#include "platform/paths.h"
#include "test_support.h"

namespace tarvel::platform {
namespace {

using testing_support::CEnvOverride;
using testing_support::CHelperProcess;
using testing_support::CTempFolder;

// Every copy (helpers and this test) finds the lock in the same private runtime folder.
class InstanceLockTest : public ::testing::Test {
protected:
    // The folder is declared before the override that takes its path. Members are destroyed in
    // reverse order, so the folder also outlives the override.
    CTempFolder runtime;
    CEnvOverride env{"XDG_RUNTIME_DIR", runtime.Path()};
};

TEST_F(InstanceLockTest, SecondProcessSeesAlreadyExistsUntilTheFirstIsKilled) {
    CHelperProcess first({"hold-lock"});
    ASSERT_EQ(first.ReadLine(), "held");

    CInstanceLock mine;
    EXPECT_EQ(mine.Path(), runtime.Path() + "/" + kInstanceGuid + ".lock");
    EXPECT_FALSE(mine.TryAcquire());
    EXPECT_TRUE(mine.AlreadyExists());
    EXPECT_FALSE(mine.Held());

    CHelperProcess second({"hold-lock"});
    EXPECT_EQ(second.ReadLine(), "exists");
    // The refused helper ends by itself with code 1, whereas the holder stays alive until it is
    // killed.
    EXPECT_EQ(second.Wait(), 1);

    first.Kill();  // SIGKILL: the kernel lets go of the lock
    // Death by a signal is reported as 128 plus its number, so SIGKILL gives 137.
    EXPECT_EQ(first.Wait(), 128 + 9);
    EXPECT_TRUE(mine.TryAcquire());
    EXPECT_TRUE(mine.Held());

    CHelperProcess third({"hold-lock"});
    EXPECT_EQ(third.ReadLine(), "exists");
    mine.Release();
    CHelperProcess fourth({"hold-lock"});
    EXPECT_EQ(fourth.ReadLine(), "held");
}

TEST_F(InstanceLockTest, RestartedCopyTakesTheLockWhenTheOldOneEnds) {
    CHelperProcess old({"hold-lock"});
    ASSERT_EQ(old.ReadLine(), "held");

    CHelperProcess restarted({"wait-lock", "10000"});
    ASSERT_EQ(restarted.ReadLine(), "waiting");
    // An empty string here means that no line came within the 300 ms.
    EXPECT_EQ(restarted.ReadLine(std::chrono::milliseconds(300)), "");  // still waiting

    old.Kill();
    old.Wait();
    EXPECT_EQ(restarted.ReadLine(), "held");

    // A later plain start still finds the lock held.
    CHelperProcess later({"hold-lock"});
    EXPECT_EQ(later.ReadLine(), "exists");
}

TEST_F(InstanceLockTest, WaitingGivesUpAtTheTimeout) {
    CHelperProcess holder({"hold-lock"});
    ASSERT_EQ(holder.ReadLine(), "held");
    CInstanceLock mine;
    EXPECT_FALSE(mine.AcquireWaiting(std::chrono::milliseconds(200)));
    EXPECT_TRUE(mine.AlreadyExists());
    mine.AcquireInBackground(std::chrono::milliseconds(200));
    // The background attempt starts its own thread of control, so its result is known after this
    // call, which must report the timeout as false.
    EXPECT_FALSE(mine.WaitForBackground());
}

TEST_F(InstanceLockTest, NoRuntimeFolderIsAnErrorNotAnotherCopy) {
    CInstanceLock lock("x", runtime.File("missing-folder"));
    EXPECT_FALSE(lock.TryAcquire());
    // Callers can tell a broken setup from a running copy: AlreadyExists stays false and Error
    // holds the reason.
    EXPECT_FALSE(lock.AlreadyExists());
    EXPECT_NE(lock.Error().find("cannot open"), std::string::npos);
    EXPECT_FALSE(lock.AcquireWaiting(std::chrono::seconds(10)));  // returns at once: nothing to wait for
}

TEST_F(InstanceLockTest, LocalSocketCarriesOneLinePerConnection) {
    const std::string path = InstanceSocketPath();
    EXPECT_EQ(path, runtime.Path() + "/" + kInstanceGuid + ".sock");
    const auto unheard = SendLocalLine(path, "show");  // nobody listens yet
    EXPECT_FALSE(unheard);
    EXPECT_FALSE(unheard.Error().empty());

    testing_support::WriteFileText(path, "stale");  // left behind by a crashed copy
    // The handler may run on another thread than the test, so the list is guarded and its growth
    // announced.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    CLocalSocketServer server;
    const auto started = server.Start(path, [&](const std::string& line) {
        std::lock_guard lock(m);
        lines.push_back(line);
        cv.notify_all();
    });
    ASSERT_TRUE(started) << started.Error();
    for (const char* line : {"show", "second line"}) {
        const auto sent = SendLocalLine(path, line);
        ASSERT_TRUE(sent) << sent.Error();
    }
    {
        std::unique_lock lock(m);
        // The predicate is checked under the mutex before waiting, so lines that arrived earlier
        // are not missed.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() == 2; }));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"show", "second line"}));
    server.Stop();
    // Stop removes the socket file too, so a later sender fails as it did before the start.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(SendLocalLine(path, "show"));
}

}  // namespace
}  // namespace tarvel::platform
