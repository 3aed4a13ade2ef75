// The rules the local API server applies to a request before it reaches the client: who may ask,
// which browser requests are refused, and how the query of /api/get_ip_list is read. Header-only
// and free of I/O so that tests check them case by case.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini_section.h"
#include "common/local_api_key.h"
#include "common/text.h"

namespace tarvel::httpserver {

using common::Lower;
using common::PercentDecode;
using common::Trim;

// A Host header may name only an IP literal or "localhost" (with or without a port): a page that
// reached us through a name of its own (DNS rebinding) carries that name here. Programs that send
// no Host header at all (HTTP/1.0) are not browsers and pass.
inline bool HostAllowed(std::optional<std::string_view> header) {
    if (!header) return true;
    std::string_view host = Trim(*header);
    if (host.empty()) return false;
    if (host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string inner(host.substr(1, close - 1));
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        in6_addr a6{};
        return inet_pton(AF_INET6, inner.c_str(), &a6) == 1;
    }
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        host = host.substr(0, colon);
    }
    if (Lower(host) == "localhost") return true;
    in_addr a4{};
    return inet_pton(AF_INET, std::string(host).c_str(), &a4) == 1;
}

// Browsers say where a request came from; only one the user started (typed link, bookmark:
// "none") may spend the account's quota. Requests without the header come from programs.
inline bool FetchSiteAllowed(std::optional<std::string_view> header) {
    return !header || Lower(Trim(*header)) == "none";
}

// Browsers name the page that started a request: an Origin header, whatever it holds, or a Referer
// whose host is not one of the API's own addresses (own: "host:port" texts, compared without case)
// means a web page asked. Older browsers send these without Sec-Fetch-Site. A link typed into the
// address bar carries neither; a program normally carries neither.
inline bool PageOriginAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> referer,
                              const std::vector<std::string>& own) {
    if (origin) return false;
    if (!referer) return true;
    std::string_view ref = Trim(*referer);
    const size_t scheme = ref.find("://");
    if (scheme == std::string_view::npos) return false;
    ref.remove_prefix(scheme + 3);
    std::string_view authority = ref.substr(0, ref.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const std::string host = Lower(authority);
    return std::any_of(own.begin(), own.end(), [&](const std::string& mine) { return Lower(mine) == host; });
}

// True when text holds a control byte (0x00-0x1f or 0x7f).
inline bool HasControlByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// The peer is this machine when its IPv4 address is a loopback one or one of the machine's own.
inline bool PeerIsLocal(uint32_t peerHostOrder, const std::vector<uint32_t>& ownHostOrder) {
    if ((peerHostOrder >> 24) == 127) return true;
    return std::find(ownHostOrder.begin(), ownHostOrder.end(), peerHostOrder) != ownHostOrder.end();
}

// [LocalApi] allow_lan=1 in an INI text (the rules of common/ini_section.h).
inline bool AllowLanSetting(std::string_view ini) {
    return common::IniValue(common::SkipUtf8Bom(ini), "LocalApi", "allow_lan") == "1";
}

// One request of /api/get_ip_list: a1..a7 = num, zip, code, state, city, ip, type.
struct ListRequest {
    std::array<std::string, 7> args;
    std::string Key() const { return common::LocalApiKey(args); }
};

inline constexpr std::string_view kListPath = "/api/get_ip_list";
inline constexpr int kMaxNum = 200;

// Reads the query of a request target. On a bad request returns nullopt and sets status and a
// short reason: 404 for another path, 400 for a num that is not a whole number from 1 to 200.
inline std::optional<ListRequest> ParseListTarget(std::string_view target, int* status, std::string* reason) {
    const size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    if (path != kListPath && path != std::string(kListPath) + "/") {
        *status = 404;
        *reason = "unknown path; use /api/get_ip_list";
        return std::nullopt;
    }
    static constexpr std::array<std::string_view, 7> names = {"num", "zip", "code", "state", "city", "ip", "type"};
    ListRequest request;
    std::array<bool, 7> seen{};
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t eq = pair.find('=');
        const std::string name = PercentDecode(pair.substr(0, eq));
        const std::string value = eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
        for (size_t i = 0; i < names.size(); ++i) {
            if (name == names[i] && !seen[i]) {
                request.args[i] = value;
                seen[i] = true;
            }
        }
    }
    // Checked before anything else: a NUL would cut the texts handed to the client short.
    if (std::any_of(request.args.begin(), request.args.end(), [](const std::string& a) { return HasControlByte(a); })) {
        *status = 400;
        *reason = "parameters must not hold control characters";
        return std::nullopt;
    }
    const std::string& num = request.args[0];
    const bool digits = !num.empty() && num.size() <= 3 &&
                        std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; });
    const int n = digits ? std::stoi(num) : 0;
    if (n < 1 || n > kMaxNum) {
        *status = 400;
        *reason = "num must be a whole number from 1 to 200";
        return std::nullopt;
    }
    request.args[0] = std::to_string(n);
    return request;
}

// {"code": status, "msg": reason} with the reason's quotes and backslashes escaped.
inline std::string ErrorJson(int status, std::string_view reason) {
    std::string escaped;
    for (char c : reason) {
        if (c == '"' || c == '\\') escaped += '\\';
        if (static_cast<unsigned char>(c) >= 0x20) escaped += c;
    }
    return "{\"code\":" + std::to_string(status) + ",\"msg\":\"" + escaped + "\"}";
}

}  // namespace tarvel::httpserver
