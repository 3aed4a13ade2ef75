/*
 * Saves and reloads the remembered sign-in through an enciphered INI file, with one section per
 * account and a LOGIN section whose USERS_EMAIL names the account that LoadLogin opens.
 */
#include "services/credentials.h"

#include "services/cipher_ini_file.h"
#include "services/ciphers.h"

namespace tarvel::services {
namespace {
CCipherIniFile UserIni() { return CCipherIniFile(kUserIniName, std::string(CredentialKey())); }
}  // namespace

bool SaveLogin(const std::string& email, const std::string& password, const std::string& rememberFlag) {
    CCipherIniFile ini = UserIni();
    // Without the flag "1" an empty PASS is written, so a password remembered earlier is
    // overwritten.
    return ini.WriteValues({{email, "PASS", rememberFlag == "1" ? password : std::string()},
                            {email, "BPASS", rememberFlag},
                            {email, "AUTO", "1"},
                            {"LOGIN", "USERS_EMAIL", email}});
}

SavedLogin LoadLogin() {
    const CCipherIniFile ini = UserIni();
    SavedLogin saved;
    saved.email = ini.ReadValue("LOGIN", "USERS_EMAIL", "");
    saved.password = ini.ReadValue(saved.email, "PASS", "");
    saved.remember = ini.ReadValue(saved.email, "BPASS", "") == "1";
    return saved;
}

}  // namespace tarvel::services
