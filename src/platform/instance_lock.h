// The single-instance lock: an advisory lock (flock) on a file named after the instance GUID in
// the per-user runtime folder, held until Release or the end of the process (the kernel lets go
// of it however the process ends, SIGKILL included). The file is never removed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tarvel::platform {

inline constexpr const char* kInstanceGuid = "B6E2EC05-49AC-4AB5-BCD9-1D4EF6283F24";

class CInstanceLock {
public:
    // folder: where the lock file lives; empty = RuntimeFolder(). The file is folder/name + ".lock".
    explicit CInstanceLock(std::string name = kInstanceGuid, std::string folder = {});
    ~CInstanceLock();
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;

    // One attempt. True when this object holds the lock afterwards. When false, AlreadyExists()
    // tells whether another process holds it; otherwise Error() says what failed.
    bool TryAcquire();
    // Tries until the lock is held or the timeout has passed; blocks the calling thread.
    bool AcquireWaiting(std::chrono::milliseconds timeout);
    // Returns at once; a background thread tries until the lock is held or the timeout has passed.
    // The copy started with a restart word uses this while the old copy is still ending.
    void AcquireInBackground(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for a background attempt to finish; true when the lock is held.
    bool WaitForBackground();
    bool Held() const { return held_.load(); }
    bool AlreadyExists() const { return alreadyExists_.load(); }
    std::string Error() const;
    void Release();
    const std::string& Path() const { return path_; }

private:
    bool AttemptLocked();  // with mutex_ held
    void StopBackground();

    std::string path_;
    mutable std::mutex mutex_;
    std::condition_variable stopWake_;
    bool stopRequested_ = false;
    int fd_ = -1;
    std::string error_;
    std::atomic<bool> held_{false};
    std::atomic<bool> alreadyExists_{false};
    std::thread background_;
};

}  // namespace tarvel::platform
