// Where start-up hands over to the window. The window and the message box come with the UI toolkit;
// until then these report on standard error.
#pragma once

#include <memory>
#include <string>

#include "core/model.h"

namespace tarvel::app {

// Exit code of a run whose window cannot be shown by this build.
inline constexpr int kNoWindowExitCode = 2;

// Creates the main window for the model and runs its message loop; returns the loop's exit code.
int RunMainWindow(const std::shared_ptr<core::CModel>& model);

// A message box without owner (text, caption).
void ShowStartupMessage(const std::string& text, const std::string& caption);

}  // namespace tarvel::app
