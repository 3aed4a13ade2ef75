/*
 * Sends the service's requests and counts how they went. A request object builds its body with
 * FormBody and hands it to CountedRequest, which sends it, judges the answer and adds the outcome
 * to the process-wide counts. The bool a caller gets back tells that an answer came, not that the
 * service granted the request, so the answer's code must still be read. A separate site host,
 * shared under a lock, feeds the links to the web pages.
 */
#include "api/endpoints.h"

#include <map>
#include <mutex>
#include <optional>

#include "api/envelope.h"
#include "api/exchange_counts.h"
#include "api/transport.h"
#include "services/settings.h"

namespace tarvel::api {

namespace {

// The kind an exchange with path counts under in the metrics.
const char* ExchangeKind(const char* path) {
    // Keyed by std::string, so that a path is found by its characters and not by its pointer. A
    // new path needs an entry here, or it is counted as "other".
    static const std::map<std::string, const char*> kinds = {
        {path::kLogin, "login"},          {path::kUserInfo, "user_info"},
        {path::kSiteConfig, "site_config"}, {path::kVersion, "version"},
        {path::kLogout, "logout"},        {path::kHeartbeat, "heartbeat"},
        {path::kCountries, "countries"},  {path::kDatacenterList, "datacenter_list"},
        {path::kWhitelistList, "whitelist_list"}, {path::kExtractIp, "extract_ip"},
        {path::kPublicIp, "public_ip"}};
    const auto it = kinds.find(path);
    return it == kinds.end() ? "other" : it->second;
}

// HttpRequest, counted by kind and outcome. The public address answer is no service envelope:
// HTTP 200 is its success.
bool CountedRequest(std::string& out, const std::string& base, const char* path, const std::string& body) {
    const bool answered = HttpRequest(out, base + path, body);
    // LastExchange belongs to this thread and is overwritten by its next request, so it has to be
    // read right after HttpRequest. For the other paths the "code" in the envelope decides and the
    // HTTP status plays no part.
    const bool granted = path == std::string(path::kPublicIp) ? LastExchange().status == 200 : IsSuccess(out);
    // The missing answer is tested first, because out then holds a failure text and granted means
    // nothing. An envelope with code 401 counts as refused, yet the function returns true.
    ExchangeCounts().Add(ExchangeKind(path), !answered ? kOutcomeFailed : granted ? kOutcomeOk : kOutcomeRefused);
    return answered;
}

}  // namespace

// The host is read once, so an existing object keeps its address when the setting changes.
CInterfaceData::CInterfaceData() : baseUrl_("https://" + services::ApiHost()) {}

CLoginFunction::CLoginFunction(std::string appName)
    : appName_(std::move(appName)), address_(std::make_shared<CInterfaceData>()) {}

// The sign-in parameters go out enciphered.
bool CLoginFunction::Login(std::string& out, const ParamMap& params, const std::string& common) {
    return CountedRequest(out, address_->BaseUrl(), path::kLogin, FormBody(params, true, common));
}

CMainFunction::CMainFunction() : address_(std::make_shared<CInterfaceData>()) {}

// The common path of the endpoints that carry the common parameters; encipher applies to params
// alone, since common arrives ready for the body.
bool CMainFunction::Send(std::string& out, const char* path, const ParamMap& params, bool encipher,
                         const std::string& common) {
    return CountedRequest(out, address_->BaseUrl(), path, FormBody(params, encipher, common));
}

// With no parameters of its own, the body is just the common text.
bool CMainFunction::UserInfo(std::string& out, const std::string& common) {
    return Send(out, path::kUserInfo, {}, false, common);
}
bool CMainFunction::SiteConfig(std::string& out, const std::string& common) {
    return Send(out, path::kSiteConfig, {}, false, common);
}
bool CMainFunction::Version(std::string& out, const std::string& common) {
    return Send(out, path::kVersion, {}, false, common);
}
bool CMainFunction::Logout(std::string& out, const std::string& common) {
    return Send(out, path::kLogout, {}, false, common);
}
bool CMainFunction::Heartbeat(std::string& out, const std::string& common) {
    return Send(out, path::kHeartbeat, {}, false, common);
}
bool CMainFunction::Countries(std::string& out, const std::string& common) {
    return Send(out, path::kCountries, {}, false, common);
}
bool CMainFunction::DatacenterList(std::string& out, const ParamMap& params, const std::string& common) {
    return Send(out, path::kDatacenterList, params, false, common);
}
bool CMainFunction::WhitelistList(std::string& out, const ParamMap& params, const std::string& common) {
    return Send(out, path::kWhitelistList, params, false, common);
}
// The one request through Send whose parameters are enciphered.
bool CMainFunction::ExtractIp(std::string& out, const ParamMap& params, const std::string& common) {
    return Send(out, path::kExtractIp, params, true, common);
}
// The empty body makes PostForm send a GET, and no token or device id goes with it.
bool CMainFunction::PublicIp(std::string& out) { return CountedRequest(out, address_->BaseUrl(), path::kPublicIp, {}); }

namespace {
std::mutex siteHostLock;
std::optional<std::string> siteHost;  // unset: the settings' default
}  // namespace

// Returns a copy made under the lock, so a later SetSiteHost cannot change the text a caller is
// using.
std::string SiteHost() {
    std::lock_guard<std::mutex> hold(siteHostLock);
    return siteHost ? *siteHost : services::DefaultSiteHost();
}

void SetSiteHost(const std::string& host) {
    std::lock_guard<std::mutex> hold(siteHostLock);
    siteHost = host;
}

// The links are put together at each call, so they follow a change of the site host; a link
// fetched earlier keeps the old one.
std::string SignUpLink() { return "https://" + SiteHost() + "/register"; }
std::string ForgotPasswordLink() { return "https://" + SiteHost() + "/login/cpn/forget-psw/"; }
std::string PricingLink() { return "https://" + SiteHost() + "/pricing/static-residential-proxies/"; }
std::string GuideLink() { return "https://" + SiteHost() + "/guide"; }

}  // namespace tarvel::api
