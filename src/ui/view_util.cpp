#include "ui/view_util.h"

#include "services/ini_file.h"
#include "services/logger.h"
#include "toolkit/control.h"

namespace tarvel::ui {
void OpenLink(const std::string& url) {
    if (!url.empty()) toolkit::OpenUrl(Widen(url));
}

bool SaveConfigNumber(const std::string& section, const std::string& key, int value) {
    if (services::CIniFile(false, "config.dat").WriteInt(section, key, value)) return true;
    TARVEL_LOG(services::log::kError, "config.dat could not be written: [" + section + "] " + key + "=" +
                                          std::to_string(value) + " is not kept");
    return false;
}

}  // namespace tarvel::ui
