#include "app/window_start.h"

#include <cstdio>

#include "services/settings.h"

namespace tarvel::app {

int RunMainWindow(const std::shared_ptr<core::CModel>&) {
    std::fprintf(stderr, "tarvel %s: the window is not available in this build; see --help\n",
                 services::Version().c_str());
    return kNoWindowExitCode;
}

void ShowStartupMessage(const std::string& text, const std::string& caption) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

}  // namespace tarvel::app
