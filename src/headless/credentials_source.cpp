/*
 * Finds the account and password for the first sign-in and records where the password came from.
 * Without an account in the options, the saved login has to supply both; with one, the environment
 * variable is tried before a line from standard input. The line reader turns terminal echo off
 * while it reads and puts the saved settings back before it returns.
 */
#include "headless/credentials_source.h"

#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "services/credentials.h"

namespace tarvel::headless {

bool ReadPasswordLine(std::FILE* in, const std::string& prompt, std::string* password) {
    const int fd = ::fileno(in);
    const bool terminal = ::isatty(fd) == 1;
    termios saved {};
    bool echoOff = false;
    if (terminal) {
        std::fprintf(stderr, "%s", prompt.c_str());
        std::fflush(stderr);
        if (::tcgetattr(fd, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
            // echoOff is true only if both terminal calls worked, so the restore below never
            // writes settings that were not read. TCSAFLUSH also discards input typed before the
            // switch.
            echoOff = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        }
    }
    std::string line;
    bool gotAny = false;
    for (int c; (c = std::fgetc(in)) != EOF;) {
        // Set before the newline test: an empty line returns true with an empty password, and only
        // an end of input before the first character returns false.
        gotAny = true;
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
    }
    if (echoOff) ::tcsetattr(fd, TCSAFLUSH, &saved);
    if (terminal) std::fprintf(stderr, "\n");
    // A line that ends in CR LF loses both: "abc\r\n" gives "abc".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    *password = std::move(line);
    return gotAny;
}

vocabulary::Result ResolveCredentials(const HeadlessOptions& options, SignInCredentials* out) {
    if (options.email.empty()) {
        const services::SavedLogin saved = services::LoadLogin();
        if (saved.email.empty() || !saved.remember || saved.password.empty()) {
            return vocabulary::Result::Failed(
                saved.email.empty()
                    ? "no remembered sign-in in user.ini; use --email ADDRESS with the password in " +
                               std::string(kPasswordVariable) + " or on standard input"
                         : "user.ini remembers " + saved.email + " without a password; use --email " + saved.email +
                               " with the password in " + kPasswordVariable + " or on standard input");
        }
        *out = {saved.email, saved.password, true, "remembered in user.ini"};
        return vocabulary::Result::Ok();
    }

    out->email = options.email;
    out->remember = options.remember;
    const char* fromEnvironment = std::getenv(kPasswordVariable);
    // A variable set to an empty text counts as unset, so standard input is still asked.
    if (fromEnvironment && *fromEnvironment) {
        out->password = fromEnvironment;
        out->source = std::string("from ") + kPasswordVariable;
        return vocabulary::Result::Ok();
    }
    if (!ReadPasswordLine(stdin, "Password for " + options.email + ": ", &out->password) || out->password.empty()) {
        return vocabulary::Result::Failed("no password for " + options.email + ": set " + kPasswordVariable +
                                          " or give it as one line on standard input");
    }
    out->source = "from standard input";
    return vocabulary::Result::Ok();
}

}  // namespace tarvel::headless
