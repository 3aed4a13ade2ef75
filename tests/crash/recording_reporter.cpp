// Stands in for crashreport where a test needs to see how the crash handler starts it.
// Appends its arguments, tab-separated, as one line to $TARVEL_TEST_REPORTER_LOG. With
// $TARVEL_TEST_REPORTER_WAIT_THREADS=N it then waits until N threads of the crashed process are
// inside a SIGSEGV handler (SIGSEGV in their blocked set) and appends "in-handler N", so that a
// second crashing thread has certainly reached the handler while this reporter still runs.
// With $TARVEL_TEST_REPORTER_DONE_FIRST=1 it reads the done descriptor from the crash block,
// writes "done" there, and stays until the crashed process is gone; then it appends
// "outlived <pid>".
#include <dirent.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

int ThreadsInSegvHandler(long pid) {
    const std::string taskFolder = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(taskFolder.c_str());
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(taskFolder + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            const unsigned long long blocked = std::strtoull(line.c_str() + 7, nullptr, 16);
            if (blocked & (1ull << (SIGSEGV - 1))) ++count;
        }
    }
    closedir(dir);
    return count;
}

// The done descriptor from the crash block (field at 1608) of process pid.
int DoneDescriptor(long pid, std::uint64_t block) {
    std::uint32_t fd = 0;
    iovec local{&fd, sizeof(fd)};
    iovec remote{reinterpret_cast<void*>(block + 1608), sizeof(fd)};
    return process_vm_readv(static_cast<pid_t>(pid), &local, 1, &remote, 1, 0) == 4 ? static_cast<int>(fd)
                                                                                    : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* logPath = std::getenv("TARVEL_TEST_REPORTER_LOG");
    if (!logPath) return 2;
    std::string line;
    for (int i = 0; i < argc; ++i) line += (i ? "\t" : "") + std::string(argv[i]);
    {
        std::ofstream log(logPath, std::ios::app);
        log << line << "\n";
    }
    if (argc < 3) return 0;
    const long pid = std::strtol(argv[1] + 4, nullptr, 16);      // "pid=0x..."
    const auto block = std::strtoull(argv[2] + 8, nullptr, 16);  // "context=0x..."
    if (const char* first = std::getenv("TARVEL_TEST_REPORTER_DONE_FIRST"); first && *first == '1') {
        const int fd = DoneDescriptor(pid, block);
        if (fd < 0 || write(fd, "d", 1) != 1) return 1;
        // Bounded: a handler that does not take "done" would otherwise keep both waiting.
        for (int i = 0; i < 2000 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::ofstream log(logPath, std::ios::app);
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) log << "outlived " << pid << "\n";
        return 0;
    }
    const char* wait = std::getenv("TARVEL_TEST_REPORTER_WAIT_THREADS");
    if (!wait) return 0;
    const int wanted = std::atoi(wait);
    int seen = 0;
    // Bounded so that a broken handler fails the test instead of hanging it.
    for (int i = 0; i < 2000 && (seen = ThreadsInSegvHandler(pid)) < wanted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ofstream log(logPath, std::ios::app);
    log << "in-handler " << seen << "\n";
    return 0;
}
