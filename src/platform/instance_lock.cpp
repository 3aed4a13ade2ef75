/*
 * Takes an flock on one file and keeps the open descriptor for as long as the lock is wanted.
 * Single tries, the waiting loop and the background thread all go through AttemptLocked, which
 * runs under mutex_ and leaves its outcome in held_, alreadyExists_ and error_. StopBackground
 * raises stopRequested_ and joins the thread; the destructor does this before Release, so a late
 * attempt cannot open the file again.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"

namespace tarvel::platform {
namespace {
constexpr auto kRetryInterval = std::chrono::milliseconds(25);
}

CInstanceLock::CInstanceLock(std::string name, std::string folder) {
    if (folder.empty()) folder = RuntimeFolder();
    if (!folder.empty()) path_ = folder + (folder.back() == '/' ? "" : "/") + name + ".lock";
}

CInstanceLock::~CInstanceLock() {
    StopBackground();
    Release();
}

// A failed flock leaves fd_ open, so the next try locks the same descriptor instead of opening the
// file again.
bool CInstanceLock::AttemptLocked() {
    if (fd_ >= 0 && held_) return true;
    alreadyExists_ = false;
    if (path_.empty()) {
        error_ = "no per-user runtime folder for the instance lock";
        return false;
    }
    if (fd_ < 0) {
        // Close-on-exec: a copy this process starts must not inherit (and so keep) the lock.
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            error_ = "cannot open " + path_ + ": " + std::strerror(errno);
            return false;
        }
    }
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        error_.clear();
        held_ = true;
        return true;
    }
    // EWOULDBLOCK is the one failure that sets alreadyExists_, the flag AcquireWaiting needs to
    // keep trying.
    if (errno == EWOULDBLOCK) {
        alreadyExists_ = true;
        error_ = "another copy holds " + path_;
    } else {
        error_ = "cannot lock " + path_ + ": " + std::strerror(errno);
    }
    return false;
}

bool CInstanceLock::TryAcquire() {
    std::lock_guard lock(mutex_);
    return AttemptLocked();
}

bool CInstanceLock::AcquireWaiting(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (AttemptLocked()) return true;
        // Only another holder is worth waiting for; a missing folder will not appear.
        if (!alreadyExists_ || stopRequested_) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The wait gives up mutex_, so Error and StopBackground can run between tries. With 10 ms
        // left it sleeps 10 ms rather than 25, then tries once more before the deadline check ends
        // the loop.
        stopWake_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kRetryInterval),
                             [&] { return stopRequested_; });
    }
}

void CInstanceLock::AcquireInBackground(std::chrono::milliseconds timeout) {
    StopBackground();
    {
        std::lock_guard lock(mutex_);
        // StopBackground has just left this true; unless cleared, the new thread would quit after
        // its first failed try.
        stopRequested_ = false;
    }
    background_ = std::thread([this, timeout] { AcquireWaiting(timeout); });
}

bool CInstanceLock::WaitForBackground() {
    if (background_.joinable()) background_.join();
    return Held();
}

void CInstanceLock::StopBackground() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    stopWake_.notify_all();
    if (background_.joinable()) background_.join();
}

std::string CInstanceLock::Error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void CInstanceLock::Release() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
}

}  // namespace tarvel::platform
