/*
 * Writes each missing-control line once per process, using a shared set of lines already logged.
 */
#include "ui/control_binding.h"

#include <mutex>
#include <set>

#include "services/logger.h"

namespace tarvel::ui {

void LogMissingControl(const toolkit::CHostWnd& host, const char* name) {
    LogMissingControl(QStringLiteral("layout ") + host.LayoutId(), name);
}

void LogMissingControl(const QString& where, const char* name) {
    static std::mutex mutex;
    static std::set<std::string> logged;
    const std::string line = where.toStdString() + " has no control \"" + std::string(name) + "\"";
    {
        // The lock covers just the set; the log call below runs after its release, so slow logging
        // holds up no other caller's lookup.
        std::lock_guard lock(mutex);
        if (!logged.insert(line).second) return;
    }
    TARVEL_LOG(services::log::kError, line);
}

}  // namespace tarvel::ui
