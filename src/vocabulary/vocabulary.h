// The one numbering the client's parts share: request kinds (also the keys of the response
// store), value modes of the response store, the notification codes the model sends its views,
// the window messages that carry them, and the service's answer codes. Each is a typed enum whose
// values are the numbers the views, the saved files and the logs have always used; a number
// crosses a boundary as its enum and becomes a plain int only where a window message carries it.
#pragma once

#include <type_traits>

namespace tarvel::vocabulary {

enum class RequestKind : int {
    kLogin = 0,
    kAccountInfo = 1,
    kDatacenterList = 2,
    kWhitelistList = 3,
    kCountryList = 4,
    kCountryListCopy = 5,  // the country answer is stored under kCountryList and kCountryListCopy
    kSearchCountries = 10,
    kSearchStates = 11,
    kSearchCities = 12,
    kPublicIp = 13,
    kLocalApiList = 14,
    kForwards = 17,  // store key only: the saved forwards' list text J
    kExtract = 19,
    kHeartbeat = 20,
    kLogout = 21,
    kVersionCheck = 24,
    kUpdateDescription = 25,
    kSiteConfig = 26,
};

// How CModel::GetValue reads a stored answer.
enum class ValueMode : int {
    kTopField = 0,   // a top-level member
    kDataField = 1,  // a member of "data", deciphered
    kWholeText = 2,  // the stored text itself
};

// Codes of the login view's notification.
enum class LoginNotify : int {
    kSignedIn = 0,
    kFailed = 1,
};

// Codes of the main view's notification.
enum class MainNotify : int {
    kCountriesOk = 0,
    kCountriesFailed = 1,
    kPublicIpOk = 6,
    kPublicIpFailed = 7,
    kLocalApiListOk = 10,
    kLocalApiListFailed = 11,
    kExtractOk = 12,
    kExtractFailed = 13,
    kQuotaUsedUp = 14,  // sent before the failure code on answer::kQuotaUsedUp
    kSignedInElsewhere = 17,
    kPlaceRefused = 18,
    kSignedOut = 19,
    kPortTableChanged = 22,
    kVersionOk = 23,
    kVersionFailed = 24,
    kUpdateDescriptionOk = 25,
    kUpdateDescriptionFailed = 26,
    kSiteConfigOk = 27,
    kSiteConfigFailed = 28,
    kAccountInfoOk = 29,
    kAccountInfoFailed = 30,
    kDatacenterListOk = 31,
    kDatacenterListFailed = 32,
    kWhitelistListOk = 33,
    kWhitelistListFailed = 34,
    // Something the user should be told that no request of theirs waits for (a file not saved, a
    // damaged file set aside): the text comes with it in its outcome.
    kNotice = 40,
    // The saved forwards were started again: its outcome says what became of each.
    kForwardsRestored = 41,
    // The service no longer accepts the session's sign-in (a request made with it was answered
    // answer::kSessionExpired): sent once per sign-in, its outcome carries that refusal.
    kSessionExpired = 42,
};

// Window messages (numbered from the first user message, 1024).
inline constexpr unsigned kFirstUserMessage = 1024;
enum class WindowMessage : unsigned {
    kLoginNotify = kFirstUserMessage + 12345,      // 13369
    kMainNotify = kFirstUserMessage + 12346,       // 13370
    kUpdateVersion = kFirstUserMessage + 12348,    // 13372
    kUpdateStatus = kFirstUserMessage + 12349,     // 13373
    kUpdateShow = kFirstUserMessage + 12350,       // 13374
    kUpdateProgress = kFirstUserMessage + 12351,   // 13375
    kUpdateResult = kFirstUserMessage + 12352,     // 13376
    kShowRequest = kFirstUserMessage + 12360,      // 13384: a second copy asked the window to show
};

// The number an enum stands for, where a plain number must travel (a message parameter, a log).
template <class Enum>
constexpr std::underlying_type_t<Enum> Number(Enum value) {
    return static_cast<std::underlying_type_t<Enum>>(value);
}

// Answer codes of the service.
namespace answer {
inline constexpr const char* kSuccess = "200";
inline constexpr const char* kQuotaUsedUp = "156";
inline constexpr const char* kSignedInElsewhere = "221";
inline constexpr const char* kPlaceRefused = "224";
inline constexpr const char* kSessionExpired = "401";  // unknown, ended or expired access token
}  // namespace answer

}  // namespace tarvel::vocabulary
