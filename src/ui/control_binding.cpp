#include "ui/control_binding.h"

#include "services/logger.h"

namespace tarvel::ui {

void LogMissingControl(const toolkit::CHostWnd& host, const char* name) {
    TARVEL_LOG(services::log::kError,
               "layout " + host.LayoutId().toStdString() + " has no control \"" + std::string(name) + "\"");
}

}  // namespace tarvel::ui
