/*
 * Sends each report to standard error and then to the log, through one shared function.
 */
#include "headless/step_report.h"

#include <cstdio>
#include <mutex>

#include "services/logger.h"

namespace tarvel::headless {
namespace {

void Emit(int level, const std::string& text) {
    static std::mutex mutex;  // whole lines, also when two threads report at once
    {
        std::lock_guard hold(mutex);
        std::fprintf(stderr, "tarvel: %s\n", text.c_str());
        std::fflush(stderr);
    }
    // Written after the lock is released, so a slow log does not hold up another thread's line on
    // standard error.
    services::log::Write(level, services::log::kLoggerName, "headless: " + text, __FILE__, __LINE__, "headless");
}

}  // namespace

void ReportStep(const std::string& text) { Emit(services::log::kInfo, text); }
void ReportFailure(const std::string& text) { Emit(services::log::kError, text); }

}  // namespace tarvel::headless
