// The service's endpoints: base URL, paths, and the request objects whose functions send them.
#pragma once

#include <memory>
#include <string>

#include "api/form_body.h"

namespace tarvel::api {

namespace path {
inline constexpr const char* kLogin = "/web_v1/user/login";
inline constexpr const char* kUserInfo = "/web_v1/user/info";
inline constexpr const char* kSiteConfig = "/web_v1/config/index";
inline constexpr const char* kVersion = "/web_v1/version";
inline constexpr const char* kLogout = "/web_v1/user/logout";
inline constexpr const char* kHeartbeat = "/web_v1/ip-proxy/heartbeat";
inline constexpr const char* kCountries = "/web_v1/ip-proxy/get-country";
inline constexpr const char* kDatacenterList = "/web_v1/user-product/datacenter-isp-ip-list";
inline constexpr const char* kWhitelistList = "/web_v1/whitelist-account/list";
inline constexpr const char* kExtractIp = "/web_v1/ip-proxy/user-extract-ip";
inline constexpr const char* kPublicIp = "/ip/json";
}  // namespace path

// The service address record: "https://" + the API host (a setting, read when created).
class CInterfaceData {
public:
    CInterfaceData();
    const std::string& BaseUrl() const { return baseUrl_; }
    std::string Url(const std::string& path) const { return baseUrl_ + path; }

private:
    std::string baseUrl_;
};

// Sign-in request object. Endpoint functions: (out text, parameters, common parameters) -> bool,
// out holding the answer or the transport's failure text.
class CLoginFunction {
public:
    explicit CLoginFunction(std::string appName);
    bool Login(std::string& out, const ParamMap& params, const std::string& common);
    const std::string& AppName() const { return appName_; }

private:
    std::string appName_;
    std::shared_ptr<CInterfaceData> address_;
};

// Request object of every other endpoint; one per operation (one per heartbeat beat).
class CMainFunction {
public:
    CMainFunction();
    bool UserInfo(std::string& out, const std::string& common);
    bool SiteConfig(std::string& out, const std::string& common);
    bool Version(std::string& out, const std::string& common);
    bool Logout(std::string& out, const std::string& common);
    bool Heartbeat(std::string& out, const std::string& common);
    bool Countries(std::string& out, const std::string& common);
    bool DatacenterList(std::string& out, const ParamMap& params, const std::string& common);
    bool WhitelistList(std::string& out, const ParamMap& params, const std::string& common);
    bool ExtractIp(std::string& out, const ParamMap& params, const std::string& common);
    // GET base URL + "/ip/json", no body.
    bool PublicIp(std::string& out);

private:
    bool Send(std::string& out, const char* path, const ParamMap& params, bool encipher, const std::string& common);
    std::shared_ptr<CInterfaceData> address_;
};

// Site host: the default from the settings until SetSiteHost (the site configuration's
// "frontend_domain") replaces it. Process-wide, safe from any thread.
std::string SiteHost();
void SetSiteHost(const std::string& host);
std::string SignUpLink();          // "https://" + site host + "/register"
std::string ForgotPasswordLink();  // ... "/login/cpn/forget-psw/"
std::string PricingLink();         // ... "/pricing/static-residential-proxies/"
std::string GuideLink();           // ... "/guide"

}  // namespace tarvel::api
