// Running commands, opening URLs, ending processes and restarting the client with a word.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tarvel::services {

// Starts argv[0] (a path, or a name looked up in PATH) with argv[1..] as its arguments, no shell.
// Descriptors that are not close-on-exec are inherited. Returns the child's pid, or -1 when it
// cannot be started. The caller owns the child: platform::WaitProcess or platform::ReleaseProcess.
pid_t RunProcess(const std::vector<std::string>& argv);

// Runs "/bin/sh -c parameters" (without our descriptors above 2) and waits for it without a limit; its exit status (-1 when it could
// not be started). Failures of the command itself are the caller's to ignore.
int RunCmd(const std::string& parameters);

// Ends the process at once (SIGKILL).
void KillProcess(pid_t pid);

// Why a copy restarts, which names the word the new copy is started with.
enum class RestartReason {
    kUpdate,             // "update": after an update or a sign-out, on a fresh login window
    kSignedInElsewhere,  // "change": the tip page of a sign-in on another device comes first
    kPlaceRefused,       // "change1": the tip page of a refused place comes first
};
// The word a restarted copy is started with.
std::string RestartWord(RestartReason reason);

// Starts program folder + "tarvel" with the word as its only argument (and none of this
// process's descriptors above 2), flushes the log and ends
// this process. When the new copy cannot be started nothing ends: the failure is logged and
// false returned, so the running copy stays usable.
bool Restart(RestartReason reason);

// Test seams: the program Restart starts (empty = program folder + "tarvel") and how it ends the
// process once the new copy runs (default: _exit(0); the hook gets the new copy's pid and owns
// it). Null/empty restores the default.
void SetRestartProgram(const std::string& path);
void SetRestartExit(std::function<void(pid_t newCopy)> exitProcess);

// Opens a URL or file with the desktop's handler (xdg-open), not waited for. An empty URL does
// nothing and gives false; true when the handler was started.
bool OpenUrl(const std::string& url);

}  // namespace tarvel::services
