// crashreport: started by the client's crash handler as
//   crashreport pid=0x%08x context=0x%08x
// Reads the crash block from the crashed process, writes a readable report into the dump folder,
// tells the crashed process it is done and ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "crash_report.h"
#include "platform/paths.h"
#include "services/crash_handler.h"

namespace tarvel::crashreport {
namespace {

bool ParseHexArgument(std::string_view argument, std::string_view prefix, std::uint32_t* value) {
    if (!argument.starts_with(prefix)) return false;
    argument.remove_prefix(prefix.size());
    if (!argument.starts_with("0x") || argument.size() < 3 || argument.size() > 10) return false;
    std::uint32_t v = 0;
    for (const char c : argument.substr(2)) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        v = v * 16 + static_cast<std::uint32_t>(digit);
    }
    *value = v;
    return true;
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the report beside a temporary name and renames it into place, so a reader never sees
// half a report. The file is the user's own (0600).
bool WriteReport(const std::string& folder, const std::string& name, const std::string& text,
                 std::string* path) {
    if (!platform::MakeFolders(folder, 0700)) return false;
    *path = folder + name;
    const std::string temporary = *path + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path->c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The crashed process waits on a pipe whose write end it handed down; only a pipe is written.
void SignalDone(std::uint32_t handle) {
    const int fd = static_cast<int>(handle);
    struct stat st {};
    if (handle > 1024 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    (void)!::write(fd, "d", 1);
    ::close(fd);
}

int Run(int argc, char** argv) {
    std::uint32_t pid = 0, context = 0;
    if (argc != 3 || !ParseHexArgument(argv[1], "pid=", &pid) ||
        !ParseHexArgument(argv[2], "context=", &context) || pid == 0 || context == 0) {
        std::fprintf(stderr, "usage: crashreport pid=0x%%08x context=0x%%08x\n");
        return 2;
    }
    const std::string commandLine = std::string("\"") + argv[0] + "\" " + argv[1] + " " + argv[2];
    const CrashData crash = CollectCrash(static_cast<pid_t>(pid), context, commandLine);
    std::string path;
    const bool written =
        WriteReport(services::CrashDumpFolder(), ReportFileName(crash), FormatReport(crash), &path);
    if (crash.blockError.empty()) SignalDone(BlockWord(crash, services::crash_block::kDoneHandle));
    if (!written) {
        std::fprintf(stderr, "crashreport: cannot write the crash report into %s\n",
                     services::CrashDumpFolder().c_str());
        return 1;
    }
    std::fprintf(stderr, "crashreport: crash report written to %s\n", path.c_str());
    return 0;
}

}  // namespace
}  // namespace tarvel::crashreport

int main(int argc, char** argv) { return tarvel::crashreport::Run(argc, argv); }
