// Running a shell command or a program with an argument vector, and collecting what it prints.
#pragma once

#include <chrono>
#include <string>
#include <vector>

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

struct ProgramOutput {
    std::string out;         // standard output
    std::string err;         // standard error
    bool started = false;    // false when a pipe or the process could not be created (see error)
    bool timedOut = false;
    int exitCode = -1;
    std::string error;       // why it did not start
    bool Succeeded() const { return started && !timedOut && exitCode == 0; }
};

// Runs program (looked up in PATH when it has no "/") with args as its argument vector: no shell
// sees them, so no value can change what is run. environment holds "NAME=value" entries that
// replace or add to this process's environment in the child. Standard input is /dev/null; the
// program runs in a process group of its own that is killed at the time limit.
ProgramOutput RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tarvel::platform
