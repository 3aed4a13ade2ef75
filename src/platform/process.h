// Starting, waiting for and ending child processes (posix_spawn, waitpid, kill).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarvel::platform {

struct SpawnOptions {
    // Look the program up in PATH when it has no "/".
    bool searchPath = false;
    // Put the child in a process group of its own (its id = the child's pid).
    bool newProcessGroup = false;
    // Descriptors for the child's standard output and error; -1 keeps the parent's.
    int stdoutFd = -1;
    int stderrFd = -1;
    // Standard input from /dev/null instead of the parent's.
    bool nullStdin = false;
    // Close every descriptor above 2 in the child, close-on-exec or not: a program that may
    // outlive us (a browser, the next copy of the client) must not keep our sockets and their
    // ports.
    bool closeOtherFds = false;
    // "NAME=value" entries that replace or add to this process's environment in the child.
    std::vector<std::string> environment;
};

// Starts program with argv = {program, args...}. Descriptors that are not close-on-exec are
// inherited unless closeOtherFds. Returns the child's pid, or -1 with a reason in *error.
pid_t SpawnProcess(const std::string& program, const std::vector<std::string>& args,
                   const SpawnOptions& options = {}, std::string* error = nullptr);

// Waits for a child of this process. True when it ended within the timeout (negative = no
// limit); *exitCode is its exit status, or 128 + signal number when a signal ended it.
bool WaitProcess(pid_t pid, std::chrono::milliseconds timeout = std::chrono::milliseconds(-1),
                 int* exitCode = nullptr);
// Nobody will wait for this child: the process's reaper thread collects it when it ends.
void ReleaseProcess(pid_t pid);

// kill(pid, SIGKILL). False when there is no such process or it may not be signalled.
bool KillProcess(pid_t pid);
// True while a process with this id exists (zombies included).
bool ProcessExists(pid_t pid);

}  // namespace tarvel::platform
