/*
 * Saves logins to user.ini and reads them back, both through the login functions and from the raw
 * file. SaveLogin writes a section for the account and records its address in a shared LOGIN
 * section, which LoadLogin follows to find the account to offer. Names and values are stored as
 * upper-case hex made with the credential key. The tests also cover damaged values, failed writes
 * and the file reader CFile.
 */
#include "services/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "../platform/test_support.h"
#include "platform/ini_store.h"
#include "platform/paths.h"
#include "services/cfile.h"
#include "services/cipher_ini_file.h"
#include "services/ciphers.h"
#include "support/write_failures.h"
#include "support/temp_folder.h"

namespace tarvel::services {
namespace {

using tarvel::testing::CTempFolder;
using testing_support::ReadFileText;

// Points the program folder at a temporary one, so user.ini is created there and not beside the
// real program. The override is global to the process, hence the reset in TearDown.
class CredentialsTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetProgramFolderForTesting(dir.WithoutSlash()); }
    void TearDown() override { platform::SetProgramFolderForTesting({}); }
    std::string UserIni() const { return dir.File("user.ini"); }
    CTempFolder dir;
};

// A missing file is a normal first start and yields an empty login, not an error.
TEST_F(CredentialsTest, AbsentFileGivesAnEmptyAccount) {
    const SavedLogin saved = LoadLogin();
    EXPECT_EQ(saved.email, "");
    EXPECT_EQ(saved.password, "");
    EXPECT_FALSE(saved.remember);
}

TEST_F(CredentialsTest, TwoAccountsRoundTripAndOnlyTheLastIsOffered) {
    // The remember flag is passed as text, "1" or "0", and comes back from LoadLogin as a bool.
    ASSERT_TRUE(SaveLogin("first@example.com", "pw-one", "1"));
    SavedLogin saved = LoadLogin();
    EXPECT_EQ(saved.email, "first@example.com");
    EXPECT_EQ(saved.password, "pw-one");
    EXPECT_TRUE(saved.remember);

    ASSERT_TRUE(SaveLogin("second@example.com", "pw-two", "0"));  // not remembered: no password kept
    saved = LoadLogin();
    EXPECT_EQ(saved.email, "second@example.com");
    EXPECT_EQ(saved.password, "");
    EXPECT_FALSE(saved.remember);

    // Reads the same file by plain names; the class enciphers them for the lookup. This shows that
    // the first account keeps its password although LoadLogin no longer offers it.
    const CCipherIniFile ini("user.ini", std::string(CredentialKey()));
    EXPECT_EQ(ini.ReadValue("first@example.com", "PASS"), "pw-one");
    EXPECT_EQ(ini.ReadValue("first@example.com", "BPASS"), "1");
    EXPECT_EQ(ini.ReadValue("first@example.com", "AUTO"), "1");
    // AUTO is "1" even for the account that is not remembered; only PASS and BPASS follow the
    // flag.
    EXPECT_EQ(ini.ReadValue("second@example.com", "AUTO"), "1");
    EXPECT_EQ(ini.ReadValue("second@example.com", "nothing", "def"), "def");

    // The exact layout: a LOGIN section and one section per account, every name enciphered.
    const std::string key(CredentialKey());
    const std::string text = ReadFileText(UserIni());
    auto E = [&](const std::string& s) { return HexXorEncode(s, key); };
    // LOGIN stands between the accounts because the first save created it and the second only
    // changed its value in place. The empty password enciphers to nothing, leaving "PASS=" bare. A
    // comparison of the whole text works because enciphering the same text twice gives the same
    // result.
    const std::string expected = "[" + E("first@example.com") + "]\n" + E("PASS") + "=" + E("pw-one") + "\n" +
                                 E("BPASS") + "=" + E("1") + "\n" + E("AUTO") + "=" + E("1") + "\n" +
                                 "[" + E("LOGIN") + "]\n" + E("USERS_EMAIL") + "=" + E("second@example.com") + "\n" +
                                 "[" + E("second@example.com") + "]\n" + E("PASS") + "=\n" + E("BPASS") + "=" +
                                 E("0") + "\n" + E("AUTO") + "=" + E("1") + "\n";
    EXPECT_EQ(text, expected);
}

TEST_F(CredentialsTest, FileShowsOnlyUpperCaseHexAndIsPrivate) {
    ASSERT_TRUE(SaveLogin("someone@example.com", "secret password", "1"));
    const std::string text = ReadFileText(UserIni());
    EXPECT_EQ(text.find("someone"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    // Every line is "[HEX]" or "HEX=" with an optional HEX value.
    auto upperHex = [](std::string_view s) { return s.find_first_not_of("0123456789ABCDEF") == std::string_view::npos; };
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::string_view l(line);
        // More than two characters means that the brackets hold a name; "[]" would not pass.
        const bool section = l.size() > 2 && l.front() == '[' && l.back() == ']' && upperHex(l.substr(1, l.size() - 2));
        const size_t eq = l.find('=');
        // The name before "=" must not be empty, but the value may be: upperHex accepts an empty
        // text because it finds no wrong character in it.
        const bool entry = eq != std::string_view::npos && eq > 0 && upperHex(l.substr(0, eq)) && upperHex(l.substr(eq + 1));
        EXPECT_TRUE(section || entry) << line;
    }

    struct stat st {};
    ASSERT_EQ(::stat(UserIni().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CredentialsTest, HandEditedBadValueGivesAnEmptyPassword) {
    ASSERT_TRUE(SaveLogin("someone@example.com", "pw", "1"));
    const std::string key(CredentialKey());
    platform::CIniStore raw(UserIni());
    // Section and key are enciphered by hand so that LoadLogin finds the entry. The value has an
    // even length but X and Z are not hex digits, so it decodes to an empty text while the address
    // and the remember flag survive.
    ASSERT_TRUE(raw.Write(HexXorEncode("someone@example.com", key), HexXorEncode("PASS", key), "12XZ"));
    const SavedLogin saved = LoadLogin();
    EXPECT_EQ(saved.email, "someone@example.com");
    EXPECT_EQ(saved.password, "");
    EXPECT_TRUE(saved.remember);
}

TEST_F(CredentialsTest, CFileReadsWholeFilesAndNothingForMissingOnes) {
    // The explicit length keeps the NUL and what follows it; a plain literal would stop there.
    // Reading must return all 13 bytes, with CR LF unchanged.
    testing_support::WriteFileText(dir.File("ports.json"), std::string("{\"a\":1}\r\n\0tail", 13));
    // With false the name is taken relative to the program folder; with true it is a full path.
    EXPECT_EQ(CFile(false, "ports.json").ReadAll(), std::string("{\"a\":1}\r\n\0tail", 13));
    EXPECT_EQ(CFile(true, dir.File("ports.json")).ReadAll().size(), 13u);
    EXPECT_EQ(CFile(false, "missing.json").ReadAll(), "");
    EXPECT_EQ(CFile(true, dir.WithoutSlash()).ReadAll(), "");  // a folder is not a readable file
}

TEST_F(CredentialsTest, AFailedSaveKeepsUserIniAndIsLogged) {
    // Gives the file earlier contents, so that a failed save has something to lose.
    ASSERT_TRUE(SaveLogin("first@example.com", "pw-one", "1"));
    // The four values go in one write: no failing call leaves some of them saved.
    tarvel::testing::ExpectEachFailedWriteKeepsTheFile(UserIni(), [] { return SaveLogin("second@example.com", "pw-two", "0"); });
    // By the end a save has gone through, so the second account is now the one offered.
    EXPECT_EQ(LoadLogin().email, "second@example.com");
}

}  // namespace
}  // namespace tarvel::services
