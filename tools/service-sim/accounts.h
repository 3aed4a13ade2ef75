// The simulated service's accounts: sign-in data, remaining-IP quota, the account's data-centre
// proxies and its whitelist accounts (the proxy credentials). Loaded from a small JSON file or
// the built-in demo account, and the catalogue of places the service offers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel::sim {

// One place the service offers proxies in.
struct Region {
    std::string code;     // "US"
    std::string nameEn;  // "United States"
    std::string nameZh;  // Chinese name, UTF-8
    std::string state;
    std::string city;
};

// Every country the country list names, in list order.
const std::vector<Region>& Regions();
// The region of a country code (case-insensitive); nullptr when unknown.
const Region* FindRegion(const std::string& code);

// Where the listed proxies point: one of the simulator's own upstreams unless the file says
// otherwise.
struct ProxyTarget {
    std::string ip = "127.0.0.1";
    int port = 0;
};

struct ProxyRecord {
    int64_t id = 0;
    std::string ip;
    int port = 0;
    std::string countryCode;
    std::string countryNameEn;
    std::string countryNameZhCn;
    std::string state;
    std::string city;
    int64_t createdTimestamp = 0;
    int64_t expiredTimestamp = 0;
    int ipStatus = 1;
    int productType = 25;
};

struct WhitelistEntry {
    int64_t id = 0;
    std::string username;
    std::string password;
    int productType = 25;
    int status = 1;
};

struct Account {
    std::string email;
    std::string password;
    std::string id;
    int64_t remaining = 100;
    std::vector<ProxyRecord> proxies;
    std::vector<WhitelistEntry> whitelist;
};

inline constexpr const char* kDemoEmail = "demo@tarvel.test";
inline constexpr const char* kDemoPassword = "demo1234";
inline constexpr const char* kDemoUserId = "10086";
inline constexpr const char* kDemoProxyUser = "tarvel-demo";
inline constexpr const char* kDemoProxyPass = "px-demo-5521";

// A proxy record in the given region (or the first region) pointing at target; ids and
// timestamps come from the caller.
ProxyRecord MakeProxy(int64_t id, const Region& region, const ProxyTarget& target, int64_t now);

// The demo account: 100 remaining IPs, five proxies in five countries, one whitelist account.
std::vector<Account> DemoAccounts(const ProxyTarget& target, int64_t now);

// Reads an accounts file:
// {"accounts": [{"email", "password", "id", "remaining", "proxies": n or [{"country_code",
//   "ip", "port", "state", "city", "ip_status"}...], "whitelist": [{"username", "password",
//   "product_type"}]}]}
// Missing members take the demo account's values (proxies: none).
bool LoadAccounts(const std::string& path, const ProxyTarget& target, int64_t now,
                  std::vector<Account>* accounts, std::string* error);

}  // namespace tarvel::sim
