// What `tarvel --headless` is asked to do, and the statuses it ends with.
#pragma once

#include <string>

namespace tarvel::headless {

struct HeadlessOptions {
    bool enabled = false;  // --headless
    std::string email;     // --email ADDRESS: sign in as this account instead of the remembered one
    bool remember = false; // --remember: keep the password in user.ini after a successful sign-in
};

// Exit statuses of the headless client.
inline constexpr int kExitSignedOut = 0;        // SIGINT or SIGTERM: signed out and ended
inline constexpr int kExitSignInFailed = 1;     // the service refused the sign-in or was unreachable
inline constexpr int kExitUsage = 2;            // bad options, or no account and password to sign in with
inline constexpr int kExitSignedInElsewhere = 3;  // heartbeat "221": the account signed in on another device
inline constexpr int kExitPlaceRefused = 4;     // heartbeat "224": the service refuses use from this place
inline constexpr int kExitAlreadyRunning = 5;   // another copy of the client runs in this session

}  // namespace tarvel::headless
