#include "ui/view_util.h"

#include <mutex>

#include "services/ini_file.h"
#include "services/logger.h"
#include "services/settings.h"
#include "toolkit/control.h"

namespace tarvel::ui {
namespace {

std::mutex& SiteMutex() {
    static std::mutex mutex;
    return mutex;
}
std::string& SiteHost() {
    static std::string host = services::DefaultSiteHost();
    return host;
}

}  // namespace

std::string SiteAddress() {
    std::lock_guard<std::mutex> lock(SiteMutex());
    return SiteHost();
}

void SetSiteAddress(const std::string& host) {
    std::lock_guard<std::mutex> lock(SiteMutex());
    SiteHost() = host;
}

std::string SiteLink(const std::string& path) { return "https://" + SiteAddress() + path; }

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
