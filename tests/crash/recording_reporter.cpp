// Stands in for crashreport where a test needs to see how the crash handler starts it.
// Appends its arguments, tab-separated, as one line to $TARVEL_TEST_REPORTER_LOG. With
// $TARVEL_TEST_REPORTER_WAIT_THREADS=N it then waits until N threads of the crashed process are
// inside a SIGSEGV handler (SIGSEGV in their blocked set) and appends "in-handler N", so that a
// second crashing thread has certainly reached the handler while this reporter still runs.
#include <dirent.h>
#include <unistd.h>

#include <csignal>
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
    const char* wait = std::getenv("TARVEL_TEST_REPORTER_WAIT_THREADS");
    if (!wait || argc < 2) return 0;
    const long pid = std::strtol(argv[1] + 4, nullptr, 16);  // "pid=0x..."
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
