// The answers of the service's endpoints (the mutex of CSimService is held by the caller).
#include <json/json.h>

#include <algorithm>
#include <cstdlib>

#include "sim_service.h"

namespace tarvel::sim {
namespace {

constexpr int kMaxListSize = 200;

// "" -> 0; digits only, at most kMaxListSize; -1 when not a valid size.
int ParseSize(const std::string& text) {
    if (text.empty()) return 0;
    // The length cap keeps atoi far from overflow, as "9999" is the largest text that reaches it.
    // A sign or a space is refused, and so is "00200" for its length, while "0200" is 200.
    if (text.size() > 4 || !std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        })) {
        return -1;
    }
    const int size = std::atoi(text.c_str());
    // Both kinds of bad input share -1: "200" gives 200, "201" gives -1.
    return size > kMaxListSize ? -1 : size;
}

// total is the length of this very list, after any filtering; nothing is paged.
Json::Value ListData(const Json::Value& list) {
    Json::Value data(Json::objectValue);
    data["list"] = list;
    data["total"] = static_cast<Json::Int>(list.size());
    return data;
}

}  // namespace

// Shared by SignIn and AccountInfo, so both describe an account in the same way.
Json::Value CSimService::AccountData(const Account& account) const {
    // Every value is a string: the client deciphers every scalar member of "data".
    Json::Value data(Json::objectValue);
    data["id"] = account.id;
    data["email"] = account.email;
    data["nickname"] = account.email.substr(0, account.email.find('@'));
    // This is the quota still to spend, the next member the proxies already held. An account with
    // 10 left and no proxies that takes 3 shows "7" and "3".
    data["product_datacenter_isp_ip_count"] = std::to_string(account.remaining);
    data["datacenter_isp_ip_total"] = std::to_string(account.proxies.size());
    data["is_real_name"] = "0";
    return data;
}

// The credentials are looked up each time a proxy is written out and are not stored in the record,
// so a changed whitelist entry shows up for older proxies too.
Json::Value CSimService::ProxyJson(const ProxyRecord& record, const Account& account) {
    // The proxy credentials are the account's whitelist account of the product.
    std::string username;
    std::string password;
    // The first entry of the same product type wins. Without a match, username and password stay
    // empty strings.
    for (const WhitelistEntry& entry : account.whitelist) {
        if (entry.productType == record.productType) {
            username = entry.username;
            password = entry.password;
            break;
        }
    }
    Json::Value item(Json::objectValue);
    item["id"] = static_cast<Json::Int64>(record.id);
    item["ip"] = record.ip;
    item["port"] = record.port;
    item["username"] = username;
    item["password"] = password;
    item["country_code"] = record.countryCode;
    item["country_name_en"] = record.countryNameEn;
    item["country_name_zh_cn"] = record.countryNameZhCn;
    item["state"] = record.state;
    item["city"] = record.city;
    item["created_timestamp"] = static_cast<Json::Int64>(record.createdTimestamp);
    item["expired_timestamp"] = static_cast<Json::Int64>(record.expiredTimestamp);
    item["ip_status"] = record.ipStatus;
    item["product_type"] = record.productType;
    return item;
}

// Checks the credentials, ends the sessions on other devices, then opens a new one. A refused
// sign-in returns before the loop and so ends no session.
CSimService::Answer CSimService::SignIn(Call& call) {
    const std::string email = call.Param("email");
    const std::string password = call.Param("password");
    if (email.empty() || password.empty()) return Fail("10002", "Please enter your email and password");
    Account* account = FindAccount(email);
    // An unknown e-mail and a wrong password get the same answer.
    if (!account || account->password != password) return Fail("10001", "Incorrect email or password");

    // A sign-in from another device ends the account's sessions there.
    for (Session& session : sessions_) {
        // Sessions with the caller's own mask stay open, so signing in twice from one device
        // leaves two active tokens. Sessions that are already over keep their first reason.
        if (session.email == email && session.ended.empty() && session.mask != call.mask) {
            session.ended = "elsewhere";
        }
    }
    // Added only after the loop above, which walks sessions_ and must not see it grow.
    Session session;
    session.token = NewToken();
    session.email = email;
    session.mask = call.mask;
    sessions_.push_back(session);

    Json::Value data = AccountData(*account);
    // Added here and not in AccountData, so AccountInfo never returns a token.
    data["access_token"] = session.token;
    return Ok(data);
}

// The pattern of the handlers that need a sign-in: a null account means that refusal holds the
// answer to return.
CSimService::Answer CSimService::AccountInfo(Call& call) {
    Answer refusal;
    Account* account = Authenticate(call, &refusal);
    if (!account) return refusal;
    return Ok(AccountData(*account));
}

// Asks for no sign-in. The domain is the one /control/set can change through site_host.
CSimService::Answer CSimService::SiteConfig(Call&) {
    Json::Value data(Json::objectValue);
    data["frontend_domain"] = siteHost_;
    data["customer_service"] = "support@tarvel.test";
    return Ok(data);
}

// Returns what ControlSet stored from "update", also without a sign-in.
CSimService::Answer CSimService::VersionAnswer(Call&) { return Ok(update_); }

CSimService::Answer CSimService::SignOut(Call& call) {
    // Counted before the token is checked, so refused sign-outs count too.
    ++logouts_;
    Answer refusal;
    Account* account = Authenticate(call, &refusal);
    if (!account) return refusal;
    for (Session& session : sessions_) {
        // The session is marked, not removed, so the control state can still list it with its
        // reason.
        if (session.token == call.token) session.ended = "logout";
    }
    return Ok(Json::Value(Json::objectValue));
}

// The session is checked before the place, so a caller without a valid session gets that refusal
// and not 224. Tests switch the 224 answer on and off with refuse_place.
CSimService::Answer CSimService::Heartbeat(Call& call) {
    Answer refusal;
    Account* account = Authenticate(call, &refusal);
    if (!account) return refusal;
    if (refusePlace_) return Fail("224", "Please use in overseas environment");
    return Ok(Json::Value(Json::objectValue));
}

// Here data is the bare array, without the list and total members that ListData adds.
CSimService::Answer CSimService::CountryList(Call& call) {
    Answer refusal;
    if (!Authenticate(call, &refusal)) return refusal;
    Json::Value list(Json::arrayValue);
    for (const Region& region : Regions()) {
        Json::Value item(Json::objectValue);
        item["code"] = region.code;
        item["country"] = region.nameEn;
        item["country_zh_cn"] = region.nameZh;
        list.append(item);
    }
    return Ok(list);
}

// Does two jobs, chosen by size: 0 or a missing size lists the proxies the account has, 1 to 200
// takes new ones and spends quota. All refusals come before the first change to the account.
CSimService::Answer CSimService::DatacenterList(Call& call) {
    Answer refusal;
    Account* account = Authenticate(call, &refusal);
    if (!account) return refusal;

    const int size = ParseSize(call.Param("size"));
    if (size < 0) return Fail("10003", "The number of IPs must be between 0 and 200");
    const std::string country = call.Param("country_code");
    // After the next check a null region can only mean that no country was asked for: no filter
    // when listing, a mix of regions when taking new IPs.
    const Region* region = country.empty() ? nullptr : FindRegion(country);
    if (!country.empty() && !region) return Fail("10004", "No IPs are offered in this country");

    Json::Value list(Json::arrayValue);
    if (size == 0) {
        // The account's own proxies, filtered by country and by a part of the address.
        const std::string ip_filter = call.Param("ip");
        for (const ProxyRecord& record : account->proxies) {
            if (region && record.countryCode != region->code) continue;
            // A plain substring search, not a prefix: "1.2" also finds 11.2.3.4.
            if (!ip_filter.empty() && record.ip.find(ip_filter) == std::string::npos) continue;
            list.append(ProxyJson(record, *account));
        }
        return Ok(ListData(list));
    }

    // New IPs for the account, paid from its quota.
    if (account->remaining < size) return Fail("156", "Your IP balance is used up, please renew");
    // The quota covers the whole batch at this point; with 3 left, a request for 5 was refused and
    // made nothing.
    const auto& regions = Regions();
    for (int i = 0; i < size; ++i) {
        // Without a country the regions take turns: with three regions, five IPs come from 0, 1,
        // 2, 0, 1. The modulo needs Regions() not to be empty.
        const Region& where = region ? *region : regions[static_cast<size_t>(i) % regions.size()];
        ProxyRecord record = NewProxy(where);
        account->proxies.push_back(record);
        list.append(ProxyJson(record, *account));
    }
    // Taken off once for the batch. size is at most remaining, so the quota cannot go below zero.
    account->remaining -= size;
    return Ok(ListData(list));
}

CSimService::Answer CSimService::WhitelistList(Call& call) {
    Answer refusal;
    Account* account = Authenticate(call, &refusal);
    if (!account) return refusal;
    const std::string product = call.Param("product_type");
    Json::Value list(Json::arrayValue);
    for (const WhitelistEntry& entry : account->whitelist) {
        // Compared as text, so "1" matches type 1 but "01" does not. An empty product lists every
        // entry.
        if (!product.empty() && std::to_string(entry.productType) != product) continue;
        Json::Value item(Json::objectValue);
        item["id"] = static_cast<Json::Int64>(entry.id);
        item["username"] = entry.username;
        item["password"] = entry.password;
        item["product_type"] = entry.productType;
        item["status"] = entry.status;
        list.append(item);
    }
    return Ok(ListData(list));
}

// Takes exactly one new IP and returns it as a single object, not as a list.
CSimService::Answer CSimService::Extract(Call& call) {
    Answer refusal;
    Account* account = Authenticate(call, &refusal);
    if (!account) return refusal;
    if (account->remaining < 1) return Fail("156", "Your IP balance is used up, please renew");
    const Region* region = FindRegion(call.Param("code"));
    // A code that FindRegion does not find falls back to the first region, where DatacenterList
    // would refuse the request.
    ProxyRecord record = NewProxy(region ? *region : Regions().front());
    account->proxies.push_back(record);
    account->remaining -= 1;
    return Ok(ProxyJson(record, *account));
}

// Fills the envelope directly instead of going through Ok, so ip and the country stand at the top
// level and not under "data". No sign-in is asked for.
CSimService::Answer CSimService::PublicIp(Call& call) {
    Answer answer;
    answer.envelope = Json::Value(Json::objectValue);
    // The caller's own address is the default; a public_ip set by a test replaces it, and setting
    // it to "" brings the default back.
    answer.envelope["ip"] = publicIp_.empty() ? call.request->peer : publicIp_;
    answer.envelope["country_code"] = "US";
    answer.envelope["country"] = "United States";
    return answer;
}

}  // namespace tarvel::sim
