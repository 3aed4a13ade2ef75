#include "common/swallowed.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <string>

namespace tarvel::common {

namespace {

std::atomic<uint64_t> g_swallowed{0};

std::string CurrentWhat() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

void RecordSwallowedException(const char* where) noexcept {
    try {
        std::string what = std::current_exception() ? CurrentWhat() : std::string("no exception");
        for (char& c : what)
            if (c == '\n' || c == '\r') c = ' ';
        const std::string line = std::string("tarvel: exception in ") + where + ": " + what + "\n";
        // One write: lines of several threads do not interleave.
        ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
    } catch (...) {
        // Out of memory while reporting: the count still tells.
    }
    // Counted once the line is out, so that whoever sees the count can find the line.
    g_swallowed.fetch_add(1, std::memory_order_relaxed);
}

uint64_t SwallowedExceptions() noexcept { return g_swallowed.load(std::memory_order_relaxed); }

}  // namespace tarvel::common
