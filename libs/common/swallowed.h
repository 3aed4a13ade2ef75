// The record of exceptions a run loop catches so that one bad handler does not end a service:
// each is named on standard error and counted, so that none passes without a trace.
#pragma once

#include <cstdint>

namespace tarvel::common {

// Call inside a catch block: writes "tarvel: exception in <where>: <what()>" (or "unknown
// exception" for a throw of something that is not a std::exception) as one line on standard error
// and counts it.
void RecordSwallowedException(const char* where) noexcept;

// Exceptions recorded so far by the library (or program) this is linked into.
uint64_t SwallowedExceptions() noexcept;

}  // namespace tarvel::common
