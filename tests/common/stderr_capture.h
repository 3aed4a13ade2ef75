// What the process writes to standard error (from any thread) while a piece of a test runs.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace tarvel::testing {

template <typename Fn>
std::string CaptureStderr(Fn fn) {
    std::fflush(stderr);
    std::FILE* sink = std::tmpfile();
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(sink), STDERR_FILENO);
    fn();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    std::rewind(sink);
    for (int c; (c = std::fgetc(sink)) != EOF;) text += char(c);
    std::fclose(sink);
    return text;
}

}  // namespace tarvel::testing
