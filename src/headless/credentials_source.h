// Where the headless client takes the account and password from: the remembered sign-in of
// user.ini, or the account named on the command line with the password from TARVEL_PASSWORD or
// standard input (never from the command line, which other users can read).
#pragma once

#include <cstdio>
#include <string>

#include "headless/headless_options.h"
#include "vocabulary/result.h"

namespace tarvel::headless {

inline constexpr const char* kPasswordVariable = "TARVEL_PASSWORD";

struct SignInCredentials {
    std::string email, password;
    bool remember = false;  // keep the password in user.ini after the sign-in
    std::string source;     // for the step line: where the password came from
};

// Fills *out; failed, with the reason, when there is nothing to sign in with.
vocabulary::Result ResolveCredentials(const HeadlessOptions& options, SignInCredentials* out);

// One line of in (without its line end). On a terminal the prompt goes to standard error and the
// typing is not echoed. False at end of input without a line.
bool ReadPasswordLine(std::FILE* in, const std::string& prompt, std::string* password);

}  // namespace tarvel::headless
