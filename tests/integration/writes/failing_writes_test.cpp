// The four writers of the client's own files (settings, remembered credentials, saved forwards,
// move.xml) when the disk refuses a write: the old file stays as it was, no half-written file is
// left beside it, and the writer says it failed. Two real failures: a file size limit for this
// process (RLIMIT_FSIZE, any user) and a small tmpfs that is full (root only).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "forwarding/saved_forwards.h"
#include "services/cipher_ini_file.h"
#include "services/ini_file.h"
#include "support/temp_folder.h"
#include "update/move_record.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes one generation of a file; `large` makes it far larger than the room a failure leaves.
struct Writer {
    const char* name;
    const char* file;
    std::function<bool(const fs::path& folder, bool large)> write;
};

std::string Big(bool large) { return large ? std::string(48 * 1024, 'x') : std::string("small"); }

const std::vector<Writer>& Writers() {
    static const std::vector<Writer> writers = {
        {"settings", "config.dat",
         [](const fs::path& folder, bool large) {
             tarvel::services::CIniFile ini(true, (folder / "config.dat").string());
             return ini.WriteString("Note", "text", Big(large));
         }},
        {"credentials", "user.ini",
         [](const fs::path& folder, bool large) {
             tarvel::services::CCipherIniFile ini((folder / "user.ini").string(), "cR3d-K3y_Tarvel#18");
             return ini.WriteValue("someone@example.com", "PASS", Big(large));
         }},
        {"saved forwards", "data1.dat",
         [](const fs::path& folder, bool large) {
             const std::string json = tarvel::forwarding::WriteForwardRecords({{{"ip", Big(large)}}});
             const auto ok = tarvel::forwarding::WriteForwardsFile((folder / "data1.dat").string(), json);
             if (!ok) {
                 EXPECT_FALSE(ok.Error().empty()) << "no reason given";
             }
             return ok.IsOk();
         }},
        {"move.xml", "move.xml",
         [](const fs::path& folder, bool large) {
             const auto ok = tarvel::update::WriteMoveRecord(folder.string() + "/", {{Big(large), "0123"}});
             if (!ok) {
                 EXPECT_FALSE(ok.Error().empty()) << "no reason given";
             }
             return ok.IsOk();
         }},
    };
    return writers;
}

// Every writer writes a small generation, then meets the failure with a large one.
void CheckEveryWriter(const fs::path& folder, const std::function<void()>& fail, const std::function<void()>& heal) {
    for (const Writer& w : Writers()) {
        ASSERT_TRUE(w.write(folder, false)) << w.name;
        const std::string before = ReadFile(folder / w.file);
        ASSERT_FALSE(before.empty()) << w.name;
        fail();
        const bool ok = w.write(folder, true);
        heal();
        EXPECT_FALSE(ok) << w.name << ": a failed write was reported as done";
        EXPECT_EQ(ReadFile(folder / w.file), before) << w.name << ": the old file was damaged";
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string n = e.path().filename().string();
            if (n != w.file && n.rfind("filler", 0) != 0 && n.find(".lock") == std::string::npos) left.push_back(n);
        }
        EXPECT_TRUE(left.empty()) << w.name << " left " << (left.empty() ? "" : left.front());
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().rfind("filler", 0) != 0) fs::remove(e.path());
    }
}

class FailingWrites : public ::testing::Test {
protected:
    void SetUp() override {
        // Past the size limit a write fails with EFBIG instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
    }
    void TearDown() override {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    tarvel::testing::CTempFolder temp_;
    fs::path folder_ = temp_.WithoutSlash();
    bool mounted_ = false;
};

TEST_F(FailingWrites, FileSizeLimitLeavesTheOldFile) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    CheckEveryWriter(
        folder_,
        [&] {
            rlimit tight = saved;
            tight.rlim_cur = 8 * 1024;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
        },
        [&] { ::setrlimit(RLIMIT_FSIZE, &saved); });
}

TEST_F(FailingWrites, FullDiskLeavesTheOldFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (::mount("tarvel-full", folder_.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    mounted_ = true;
    CheckEveryWriter(
        folder_,
        [&] {
            // Fill what is left, a page at a time, until the file system refuses.
            std::ofstream filler(folder_ / "filler", std::ios::binary | std::ios::app);
            const std::string page(4096, 'f');
            while (filler.write(page.data(), page.size()) && filler.flush()) {
            }
        },
        [&] { fs::remove(folder_ / "filler"); });
}

}  // namespace
