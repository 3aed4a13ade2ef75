// Failing file writes in tests. ExpectEachFailedWriteKeepsTheFile runs a writer once for every
// system call of its file write, with that call failing (the writer's seam, CFailFileWriteAt), and
// checks that the old file stays as it was byte for byte, nothing else is left in its folder, the
// writer says it failed and the log names the failure; then once more with no call failing.
// CFailingWrites makes every write of the process fail, as on a full disk, for writes that do not
// go through that seam.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_write.h"

namespace tarvel::testing {

struct FailingWriteCall {
    int n;             // which call of the write fails
    const char* call;  // what that call is
    int err;           // the errno it fails with
};

// A file write's calls in order, each failing with an errno it can really meet.
inline const std::vector<FailingWriteCall>& EveryWriteCall() {
    static const std::vector<FailingWriteCall> calls = {
        {1, "open", EACCES}, {2, "write", ENOSPC}, {3, "fsync", EIO}, {4, "close", EDQUOT}, {5, "rename", EROFS}};
    return calls;
}

inline std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// write: the writer under test, run once per call and once more; true when it says it wrote.
inline void ExpectEachFailedWriteKeepsTheFile(const std::string& path, const std::function<bool()>& write) {
    const std::string before = FileBytes(path);
    const std::string folder = std::filesystem::path(path).parent_path();
    const std::vector<std::string> names = FolderNames(folder);
    for (const FailingWriteCall& c : EveryWriteCall()) {
        SCOPED_TRACE(std::string("failing call: ") + c.call);
        platform::CFailFileWriteAt failure(c.n, c.err);
        ::testing::internal::CaptureStderr();
        const bool wrote = write();
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(failure.Fired());
        EXPECT_FALSE(wrote);
        EXPECT_EQ(FileBytes(path), before);
        EXPECT_EQ(FolderNames(folder), names);
        EXPECT_NE(logged.find(std::strerror(c.err)), std::string::npos) << logged;
    }
    // Past the last call nothing fails: the table holds every call of the write.
    const int past = static_cast<int>(EveryWriteCall().size()) + 1;
    platform::CFailFileWriteAt failure(past, EIO);
    EXPECT_TRUE(write());
    EXPECT_FALSE(failure.Fired());
    EXPECT_NE(FileBytes(path), before);
}

// While one of these lives, every file write of this process fails beyond a few bytes (EFBIG), as
// on a full disk; the limit before it comes back when it goes.
class CFailingWrites {
public:
    CFailingWrites() {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit tiny = saved_;
        tiny.rlim_cur = 16;
        active_ = ::setrlimit(RLIMIT_FSIZE, &tiny) == 0;
    }
    ~CFailingWrites() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
    CFailingWrites(const CFailingWrites&) = delete;
    CFailingWrites& operator=(const CFailingWrites&) = delete;
    bool Active() const { return active_; }

private:
    rlimit saved_{};
    bool active_ = false;
};

}  // namespace tarvel::testing
