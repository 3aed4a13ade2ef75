// Running a shell command and collecting what it prints.
#pragma once

#include <chrono>
#include <string>

namespace tarvel::platform {

struct CommandOutput {
    std::string text;        // standard output and standard error, interleaved as written
    bool started = false;    // false when the pipe or the process could not be created
    bool timedOut = false;   // the command was still running at the limit and was killed
    int exitCode = -1;       // exit status, 128 + signal when a signal ended it, -1 when unknown
};

// Runs "/bin/sh -c command" in a process group of its own with standard output and error on one
// pipe and standard input from /dev/null. At the time limit the whole group is killed; either way
// no process of the group is left behind. The text is what was printed up to that moment.
CommandOutput RunCommand(const std::string& command,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));
// The text of RunCommand (empty when the command could not be started).
std::string RunCommandCapture(const std::string& command,
                              std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tarvel::platform
