// Process entry: the model, the command-line word, the single-instance rule and the process-wide
// set-up that comes before the window.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/model.h"

namespace tarvel::app {

inline constexpr const char* kAppName = "tarvel";
// What a second copy sends the running one over the instance socket.
inline constexpr const char* kShowWindowLine = "show";

// The arguments after the program name joined by one blank ("update" for `tarvel update`).
std::string CommandLineText(const std::vector<std::string>& args);
// "update", "change" and "change1", compared exactly, case included.
bool IsRestartWord(const std::string& commandLine);

// Runs the program with its arguments (without the program name); returns the exit code.
int Main(const std::vector<std::string>& args);

}  // namespace tarvel::app
