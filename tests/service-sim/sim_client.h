// What the simulator's tests use to speak to it like the client does: HTTPS with the simulator's
// CA (libcurl, certificate and host verified), enciphered form bodies, answers read back.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "services/ciphers.h"
#include "sim_launcher.h"
#include "support/sockets.h"

namespace tarvel::sim::testing {

using tarvel::testing::ConnectLoopback;
using tarvel::testing::ReadAll;

// The transfer result and the HTTP status are separate: an answer with status 500 still has curl
// == CURLE_OK, while a failed connection leaves status at 0.
struct HttpResult {
    CURLcode curl = CURLE_OK;
    long status = 0;
    std::string body;
    Json::Value json;  // null when the body is not JSON
};

inline std::string Enc(const std::string& text) {
    return services::HexXorEncode(text, services::ServiceKey());
}
inline std::string Dec(const std::string& hex) {
    return services::HexXorDecode(hex, services::ServiceKey());
}

inline Json::Value ParseJsonText(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // A fresh null value is returned so that nothing half parsed gets out. Looking up members of
    // null gives null again, and asString() on that gives "".
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
    return value;
}

// One request. An empty body sends GET; proxy (when given) is a curl proxy URL.
inline HttpResult Fetch(const std::string& url, const std::string& body, const std::string& ca,
                        const std::vector<std::string>& headers = {}, const std::string& proxy = {},
                        const std::string& proxy_auth = {}, bool tunnel = false) {
    HttpResult result;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    // Appending returns the head of the list. curl only keeps the pointer, so the list is freed
    // after the transfer.
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    // Keeps curl from using signals for timeouts, which matters because tests call this from
    // several threads at once.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (!body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // curl does not copy these bytes; body has to stay alive until curl_easy_perform returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (!proxy.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
        if (!proxy_auth.empty()) curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, proxy_auth.c_str());
        // Uses CONNECT for plain http URLs too; for https through an HTTP proxy curl does that
        // anyway.
        if (tunnel) curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
    // The + turns the lambda into a plain function pointer, which is needed because
    // curl_easy_setopt takes variadic arguments.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                     +[](char* data, size_t size, size_t count, void* out) -> size_t {
                         static_cast<std::string*>(out)->append(data, size * count);
                         // Any other number would make curl abort the transfer with a write error.
                         return size * count;
                     });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    result.curl = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    result.json = ParseJsonText(result.body);
    return result;
}

// The client's side of the service: common parameters, enciphered endpoints, answer readers.
class CClient {
public:
    CClient(const CSimProcess& sim, std::string mask) : sim_(sim), mask_(std::move(mask)) {}

    // Parameters in key order, then mask, platform, version and the token.
    HttpResult Post(const std::string& path, const std::map<std::string, std::string>& params,
                    bool enciphered) const {
        std::string body;
        // Every pair ends in "&", so the fixed part can follow directly: {"size", "0"} gives
        // "size=0&mask=...". The flag covers only these parameters; mask, platform and version are
        // enciphered either way.
        for (const auto& [key, value] : params) body += key + "=" + (enciphered ? Enc(value) : value) + "&";
        body += "mask=" + Enc(mask_) + "&platform=" + Enc("4") + "&version=" + Enc("1.0.0.5") +
                "&access_token=" + token_;
        // The body holds at least the common parameters and is never empty, so Fetch always sends
        // a POST.
        return Fetch("https://" + sim_.Api() + path, body, sim_.Ca());
    }

    // Signs in; keeps the token on success. Returns the answer.
    HttpResult SignIn(const std::string& email, const std::string& password) {
        HttpResult r = Post("/web_v1/user/login", {{"email", email}, {"password", password}, {"type", "1"}}, true);
        // The token arrives enciphered but is sent back in plain form. A refused sign-in leaves
        // the earlier token in place.
        if (Code(r) == "200") token_ = Dec(r.json["data"]["access_token"].asString());
        return r;
    }

    HttpResult Call(const std::string& path, const std::map<std::string, std::string>& params = {}) const {
        return Post(path, params, false);
    }

    static std::string Code(const HttpResult& r) {
        const Json::Value& code = r.json["code"];
        // Accepts the code as text or as a number, so "200" and 200 both give "200"; a missing
        // code gives "".
        return code.isString() ? code.asString() : code.isIntegral() ? std::to_string(code.asInt()) : "";
    }
    // A member of "data", deciphered.
    static std::string Data(const HttpResult& r, const char* name) {
        return Dec(r.json["data"][name].asString());
    }

    const std::string& Token() const { return token_; }
    void SetToken(std::string token) { token_ = std::move(token); }

private:
    // Held by reference: the simulator object must outlive the client.
    const CSimProcess& sim_;
    std::string mask_;
    std::string token_;
};

// The control status is not checked; a body that is empty or not JSON gives a null value, in which
// every lookup comes out empty.
inline Json::Value State(const CSimProcess& sim) {
    std::string body;
    sim.Control("GET", "/control/state", {}, &body);
    return ParseJsonText(body);
}

}  // namespace tarvel::sim::testing
