// The remembered sign-in in "user.ini" of the program folder (enciphered with the credential key).
#pragma once

#include <string>

namespace tarvel::services {

inline constexpr const char* kUserIniName = "user.ini";

// Writes [email] "PASS" (the password when rememberFlag is "1", else empty), [email] "BPASS" =
// rememberFlag, [email] "AUTO" = "1", then ["LOGIN"] "USERS_EMAIL" = email, in one write. False
// (and logged) when the file could not be written; it then stays as it was.
bool SaveLogin(const std::string& email, const std::string& password, const std::string& rememberFlag);

struct SavedLogin {
    std::string email, password;
    bool remember = false;
};
// The account named by ["LOGIN"] "USERS_EMAIL" with its "PASS", remember = ("BPASS" == "1").
// Empty fields when the file or the values are missing.
SavedLogin LoadLogin();

}  // namespace tarvel::services
