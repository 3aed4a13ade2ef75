// Where start-up hands over to the window: the UI toolkit, the main window and its message loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/model.h"

namespace tarvel::app {

// Exit code of a run that cannot show its window (no display).
inline constexpr int kNoWindowExitCode = 2;

// Starts the UI toolkit, creates the main window for the model, answers "show" requests of later
// copies once holdsLock() is true, and runs the message loop; returns the loop's exit code.
int RunMainWindow(const std::shared_ptr<core::CModel>& model, std::function<bool()> holdsLock = {});

// A message box without owner (text, caption); also written to standard error.
void ShowStartupMessage(const std::string& text, const std::string& caption);

}  // namespace tarvel::app
