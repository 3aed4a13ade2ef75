// One numbering for request codes and response-store keys, and the notification codes that go
// with them.
#pragma once

namespace tarvel::core {

enum RequestKind : int {
    kLogin = 0,
    kAccountInfo = 1,
    kDatacenterList = 2,
    kWhitelistList = 3,
    kCountryList = 4,
    kCountryListCopy = 5,  // the country answer is stored under 4 and 5
    kSearchCountries = 10,
    kSearchStates = 11,
    kSearchCities = 12,
    kPublicIp = 13,
    kLocalApiList = 14,
    kExtract = 19,
    kHeartbeat = 20,
    kLogout = 21,
    kVersionCheck = 24,
    kUpdateDescription = 25,
    kSiteConfig = 26,
};

// Response-store modes of CModel::GetValue.
enum ValueMode : int {
    kTopField = 0,   // a top-level member
    kDataField = 1,  // a member of "data", deciphered
    kWholeText = 2,  // the stored text itself
};

// OnLoginNotify codes.
namespace login_notify {
inline constexpr int kSignedIn = 0;
inline constexpr int kFailed = 1;
}  // namespace login_notify

// OnMainNotify codes sent by the model.
namespace notify {
inline constexpr int kCountriesOk = 0;
inline constexpr int kCountriesFailed = 1;
inline constexpr int kPublicIpOk = 6;
inline constexpr int kPublicIpFailed = 7;
inline constexpr int kLocalApiListOk = 10;
inline constexpr int kLocalApiListFailed = 11;
inline constexpr int kExtractOk = 12;
inline constexpr int kExtractFailed = 13;
inline constexpr int kQuotaUsedUp = 14;  // sent before the failure code on answer "156"
inline constexpr int kSignedInElsewhere = 17;
inline constexpr int kPlaceRefused = 18;
inline constexpr int kSignedOut = 19;
inline constexpr int kVersionOk = 23;
inline constexpr int kVersionFailed = 24;
inline constexpr int kUpdateDescriptionOk = 25;
inline constexpr int kUpdateDescriptionFailed = 26;
inline constexpr int kSiteConfigOk = 27;
inline constexpr int kSiteConfigFailed = 28;
inline constexpr int kAccountInfoOk = 29;
inline constexpr int kAccountInfoFailed = 30;
inline constexpr int kDatacenterListOk = 31;
inline constexpr int kDatacenterListFailed = 32;
inline constexpr int kWhitelistListOk = 33;
inline constexpr int kWhitelistListFailed = 34;
// Something the user should be told that no request of theirs waits for (a file not saved, a
// damaged file set aside): the texts are taken with CModel::TakeNotices.
inline constexpr int kNotice = 40;
// The saved forwards were started again: CModel::RestoreOutcomes says what became of each.
inline constexpr int kForwardsRestored = 41;
}  // namespace notify

// Answer codes of the service.
namespace answer {
inline constexpr const char* kSuccess = "200";
inline constexpr const char* kQuotaUsedUp = "156";
inline constexpr const char* kSignedInElsewhere = "221";
inline constexpr const char* kPlaceRefused = "224";
}  // namespace answer

}  // namespace tarvel::core
