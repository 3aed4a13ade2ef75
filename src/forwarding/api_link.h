// The ready-made request link of the local HTTP API shown on the API page, and the limit of its
// number of proxies.
#pragma once

#include <optional>
#include <string>

namespace tarvel::forwarding {

inline constexpr int kMaxApiNumber = 200;

struct ApiLinkInputs {
    std::string host;  // local API address: local IP, ":", local API port
    std::string num, ip;
    std::string countryShown, countryCode;
    std::string stateShown, stateValue;
    std::string cityShown, cityValue;
    std::string type;
};

// "http://" + host + "/api/get_ip_list?num=" + num + "&ip=" + ip, then "&code=" when a country is
// picked (and only then "&state=", and after it "&city=", each when picked), then "&type=" when a
// type is set. Values go in as they are.
std::string BuildApiLink(const ApiLinkInputs& in);

// The number edit's new text when it must change: the remaining count when it is below the
// number typed (200 when the remaining count is above 200), else 200 when the number is above
// 200; nullopt when the text may stay.
std::optional<std::string> ClampApiNumber(const std::string& editText, int remaining);

// Leading decimal digits of a text (after blanks and an optional sign), 0 when there are none;
// saturates instead of overflowing.
int LeadingInt(const std::string& text);

}  // namespace tarvel::forwarding
