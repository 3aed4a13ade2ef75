/*
 * Builds the simulated service's accounts, either a fixed demo account or those described in a
 * JSON file. Both ways make proxies through MakeProxy, which fills a record from a catalogue
 * region, a target and the current time; values from the file are then laid over it. Proxy and
 * whitelist ids are counted through the whole file, so accounts do not share them. LoadAccounts
 * returns false on failure with a message in *error that names the path.
 */
#include "accounts.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace tarvel::sim {
namespace {

constexpr int64_t kThirtyDays = 30LL * 24 * 3600;

// The cast to unsigned char matters: toupper is undefined for negative values other than EOF, and
// a plain char can hold those.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Whole numbers are accepted as text, so "id": 10086 reads as "10086". A missing member reads as
// null and, like a list or an object, gives fallback.
std::string StringMember(const Json::Value& object, const char* name, const std::string& fallback) {
    const Json::Value& v = object[name];
    if (v.isString()) return v.asString();
    if (v.isIntegral()) return std::to_string(v.asLargestInt());
    return fallback;
}

bool ReadProxies(const Json::Value& value, int64_t* nextId, const ProxyTarget& target, int64_t now,
                 std::vector<ProxyRecord>* out, std::string* error) {
    const auto& regions = Regions();
    if (value.isNull()) return true;
    if (value.isIntegral()) {
        const int64_t count = value.asLargestInt();
        if (count < 0 || count > 10000) {
            *error = "\"proxies\" count out of range";
            return false;
        }
        // Regions repeat in order: with 14 of them, a count of 16 gives every country one proxy
        // and the first two, US and GB, a second.
        for (int64_t i = 0; i < count; ++i) {
            out->push_back(MakeProxy((*nextId)++, regions[static_cast<size_t>(i) % regions.size()],
                                     target, now));
        }
        return true;
    }
    if (!value.isArray()) {
        *error = "\"proxies\" must be a number or an array";
        return false;
    }
    for (const Json::Value& item : value) {
        if (!item.isObject()) {
            *error = "every proxy must be an object";
            return false;
        }
        // A proxy without a country_code lands in the first region, while a code that is given but
        // not in the catalogue fails the file.
        const Region* region = FindRegion(StringMember(item, "country_code", regions[0].code));
        if (!region) {
            *error = "unknown country_code in a proxy";
            return false;
        }
        // Starts from a complete record, so a member that the file leaves out or gives in an
        // unusable type keeps the value MakeProxy gave it.
        ProxyRecord record = MakeProxy((*nextId)++, *region, target, now);
        record.ip = StringMember(item, "ip", record.ip);
        if (item["port"].isIntegral()) record.port = item["port"].asInt();
        record.state = StringMember(item, "state", record.state);
        record.city = StringMember(item, "city", record.city);
        if (item["ip_status"].isIntegral()) record.ipStatus = item["ip_status"].asInt();
        out->push_back(record);
    }
    return true;
}

}  // namespace

// The order matters: region 0 is the default for proxies without a code, the first five supply the
// demo account, and counted proxies start from the top. The list is built once and not changed, so
// pointers into it stay valid.
const std::vector<Region>& Regions() {
    static const std::vector<Region> regions = {
        {"US", "United States", "美国", "California", "Los Angeles"},
        {"GB", "United Kingdom", "英国", "England", "London"},
        {"DE", "Germany", "德国", "Hesse", "Frankfurt"},
        {"JP", "Japan", "日本", "Tokyo", "Tokyo"},
        {"SG", "Singapore", "新加坡", "Central Region", "Singapore"},
        {"HK", "Hong Kong", "香港", "Hong Kong", "Hong Kong"},
        {"CA", "Canada", "加拿大", "Ontario", "Toronto"},
        {"FR", "France", "法国", "Ile-de-France", "Paris"},
        {"NL", "Netherlands", "荷兰", "North Holland", "Amsterdam"},
        {"CH", "Switzerland", "瑞士", "Zurich", "Zurich"},
        {"AU", "Australia", "澳大利亚", "New South Wales", "Sydney"},
        {"KR", "South Korea", "韩国", "Seoul", "Seoul"},
        {"BR", "Brazil", "巴西", "Sao Paulo", "Sao Paulo"},
        {"IN", "India", "印度", "Maharashtra", "Mumbai"},
    };
    return regions;
}

const Region* FindRegion(const std::string& code) {
    // Only the code asked for is upper-cased, so codes in the catalogue have to be upper case to
    // be found.
    const std::string wanted = Upper(code);
    for (const Region& region : Regions()) {
        if (region.code == wanted) return &region;
    }
    return nullptr;
}

ProxyRecord MakeProxy(int64_t id, const Region& region, const ProxyTarget& target, int64_t now) {
    ProxyRecord record;
    record.id = id;
    record.ip = target.ip;
    record.port = target.port;
    record.countryCode = region.code;
    record.countryNameEn = region.nameEn;
    record.countryNameZhCn = region.nameZh;
    record.state = region.state;
    record.city = region.city;
    record.createdTimestamp = now;
    record.expiredTimestamp = now + kThirtyDays;
    record.ipStatus = 1;
    return record;
}

std::vector<Account> DemoAccounts(const ProxyTarget& target, int64_t now) {
    Account demo;
    demo.email = kDemoEmail;
    demo.password = kDemoPassword;
    demo.id = kDemoUserId;
    demo.remaining = 100;
    const auto& regions = Regions();
    // Proxy 0 is dated five days back and proxy 4 one day, so with 30 days of validity they have
    // 25 to 29 days left.
    for (int i = 0; i < 5; ++i) {
        demo.proxies.push_back(MakeProxy(1001 + i, regions[static_cast<size_t>(i)], target,
                                         now - (5 - i) * 86400));
    }
    demo.whitelist.push_back({501, kDemoProxyUser, kDemoProxyPass, 25, 1});
    return {demo};
}

bool LoadAccounts(const std::string& path, const ProxyTarget& target, int64_t now,
                  std::vector<Account>* accounts, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string parse_errors;
    if (!Json::parseFromStream(builder, in, &root, &parse_errors)) {
        *error = path + ": " + parse_errors;
        return false;
    }
    // The root may also be the array itself. A missing "accounts" member reads as null and is
    // refused by the test below.
    const Json::Value& list = root.isObject() ? root["accounts"] : root;
    if (!list.isArray() || list.empty()) {
        *error = path + ": needs a non-empty \"accounts\" array";
        return false;
    }
    // Cleared only once the file has parsed. A failure further down leaves the accounts read up to
    // then, so callers must go by the return value.
    accounts->clear();
    int64_t next_proxy_id = 1001;
    int64_t next_whitelist_id = 501;
    for (const Json::Value& item : list) {
        if (!item.isObject()) {
            *error = path + ": every account must be an object";
            return false;
        }
        Account account;
        account.email = StringMember(item, "email", kDemoEmail);
        account.password = StringMember(item, "password", kDemoPassword);
        // The default id follows the position in the file: a third account without an id gets
        // 10086 + 2 = 10088.
        account.id = StringMember(item, "id", std::to_string(10086 + accounts->size()));
        if (item["remaining"].isIntegral()) account.remaining = item["remaining"].asLargestInt();
        if (!ReadProxies(item["proxies"], &next_proxy_id, target, now, &account.proxies, error)) {
            *error = path + ": " + account.email + ": " + *error;
            return false;
        }
        const Json::Value& whitelist = item["whitelist"];
        // An empty array means no whitelist accounts; a missing or non-array member gets the
        // default entry instead.
        if (whitelist.isArray()) {
            for (const Json::Value& entry : whitelist) {
                WhitelistEntry w;
                w.id = next_whitelist_id++;
                w.username = StringMember(entry, "username", kDemoProxyUser);
                w.password = StringMember(entry, "password", kDemoProxyPass);
                if (entry["product_type"].isIntegral()) w.productType = entry["product_type"].asInt();
                if (entry["status"].isIntegral()) w.status = entry["status"].asInt();
                account.whitelist.push_back(w);
            }
        } else {
            account.whitelist.push_back({next_whitelist_id++, kDemoProxyUser, kDemoProxyPass, 25, 1});
        }
        // The comparison is exact, including case. Two accounts that both omit the e-mail collide
        // as well, since each takes the demo address.
        const bool duplicate = std::any_of(accounts->begin(), accounts->end(),
                                           [&](const Account& a) { return a.email == account.email; });
        if (duplicate) {
            *error = path + ": the e-mail " + account.email + " appears twice";
            return false;
        }
        accounts->push_back(std::move(account));
    }
    return true;
}

}  // namespace tarvel::sim
