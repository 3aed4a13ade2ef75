#include "platform/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarvel::platform {
namespace {

// The injected failure: calls counted since it was set, the one to fail (0: none) and its errno.
std::atomic<int> g_callsSeen{0};
std::atomic<int> g_failAt{0};
std::atomic<int> g_failErrno{0};
std::atomic<bool> g_fired{false};

// Every system call of a write passes here first: false (errno set) when it is the one to fail.
bool Step() {
    const int failAt = g_failAt.load();
    if (failAt == 0 || ++g_callsSeen != failAt) return true;
    g_fired = true;
    errno = g_failErrno.load();
    return false;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        if (!Step()) return false;
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A temporary name beside path no other writer of this or another process uses at the same time.
std::string TemporaryName(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    return path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

// Makes the rename last through a power cut; the file is in place already, so a failure here is
// not one of the write.
void SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

vocabulary::Result ReplaceFile(const std::string& path, std::string_view content, unsigned mode, bool exactMode) {
    const std::string temp = TemporaryName(path);
    auto fail = [](const std::string& what) { return vocabulary::Result::Failed(what + ": " + std::strerror(errno)); };
    const int fd = Step() ? ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode) : -1;
    if (fd < 0) return fail("cannot create " + temp);
    if (exactMode) ::fchmod(fd, mode);
    bool ok = WriteAll(fd, content) && Step() && ::fsync(fd) == 0;
    int err = errno;
    const bool mayClose = Step();
    const int stepErr = errno;
    const bool closed = ::close(fd) == 0;  // the descriptor is let go even when the step fails
    if (ok && !(mayClose && closed)) ok = false, err = mayClose ? errno : stepErr;
    if (ok && (!Step() || ::rename(temp.c_str(), path.c_str()) != 0)) ok = false, err = errno;
    if (!ok) {
        ::unlink(temp.c_str());
        errno = err;
        return fail("cannot write " + path);
    }
    SyncFolderOf(path);
    return vocabulary::Result::Ok();
}

CFailFileWriteAt::CFailFileWriteAt(int n, int err) {
    g_callsSeen = 0;
    g_fired = false;
    g_failErrno = err;
    g_failAt = n;
}

CFailFileWriteAt::~CFailFileWriteAt() { g_failAt = 0; }

bool CFailFileWriteAt::Fired() const { return g_fired.load(); }

}  // namespace tarvel::platform
