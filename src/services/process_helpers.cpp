/*
 * Starts child processes through the platform layer and replaces the running client with a new
 * copy of itself. The entry points differ mainly in what happens to the child: RunCmd waits for
 * it, OpenUrl releases it, and RunProcess leaves it to the caller. Restart starts the new copy
 * before it ends the old one, using the program and exit hook held under one mutex.
 */
#include "services/process_helpers.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/paths.h"
#include "platform/process.h"
#include "services/logger.h"

namespace tarvel::services {
namespace {

std::mutex g_restartMutex;
std::string g_restartProgram;
std::function<void(pid_t)> g_restartExit;

}  // namespace

pid_t RunProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    platform::SpawnOptions options;
    // A bare name such as "ls" is looked up in PATH, while anything with a slash, such as "./ls",
    // is taken as a path.
    options.searchPath = argv[0].find('/') == std::string::npos;
    return platform::SpawnProcess(argv[0], {argv.begin() + 1, argv.end()}, options);
}

int RunCmd(const std::string& parameters) {
    platform::SpawnOptions options;
    options.closeOtherFds = true;
    const pid_t pid = platform::SpawnProcess("/bin/sh", {"-c", parameters}, options);
    if (pid < 0) return -1;
    int code = -1;
    platform::WaitProcess(pid, std::chrono::milliseconds(-1), &code);
    return code;
}

void KillProcess(pid_t pid) { platform::KillProcess(pid); }

std::string RestartWord(RestartReason reason) {
    switch (reason) {
        case RestartReason::kUpdate:
            return "update";
        case RestartReason::kSignedInElsewhere:
            return "change";
        case RestartReason::kPlaceRefused:
            return "change1";
    }
    // Reached only for a value outside the enumerators; it restarts like an update.
    return "update";
}

void SetRestartProgram(const std::string& path) {
    std::lock_guard lock(g_restartMutex);
    g_restartProgram = path;
}

void SetRestartExit(std::function<void(pid_t)> exitProcess) {
    std::lock_guard lock(g_restartMutex);
    g_restartExit = std::move(exitProcess);
}

bool Restart(RestartReason reason) {
    std::string program;
    std::function<void(pid_t)> exitProcess;
    {
        // Both settings are copied out and the lock ends with this block. The hook therefore runs
        // unlocked and may itself call SetRestartExit, which would deadlock on a held std::mutex.
        std::lock_guard lock(g_restartMutex);
        program = g_restartProgram;
        exitProcess = g_restartExit;
    }
    // The program folder's "tarvel", not this executable's own file: after an update that file is
    // the old one.
    if (program.empty()) program = platform::ProgramFolder() + "tarvel";
    const std::string word = RestartWord(reason);
    std::string error;
    platform::SpawnOptions options;
    options.closeOtherFds = true;  // the relays' listening sockets stay with this process
    const pid_t pid = platform::SpawnProcess(program, {word}, options, &error);
    if (pid < 0) {
        TARVEL_LOG(log::kError, "restart with \"" + word + "\" failed: " + error);
        return false;
    }
    TARVEL_LOG(log::kInfo, "restarting with \"" + word + "\" as process " + std::to_string(pid));
    // Flushed before either way out, because _exit runs no destructors or exit handlers that could
    // still write the log.
    log::Flush();
    if (exitProcess) {
        exitProcess(pid);
        return true;
    }
    // _exit also skips the flushing of stdio, so buffered output of open streams is written here
    // first.
    std::fflush(nullptr);
    ::_exit(0);
}

bool OpenUrl(const std::string& url) {
    if (url.empty()) return false;
    platform::SpawnOptions options;
    options.searchPath = true;
    options.nullStdin = true;
    options.closeOtherFds = true;
    const pid_t pid = platform::SpawnProcess("xdg-open", {url}, options);
    if (pid < 0) return false;
    platform::ReleaseProcess(pid);
    return true;
}

}  // namespace tarvel::services
