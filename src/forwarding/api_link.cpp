/*
 * Builds the link text and limits the number typed for it, using plain functions without state.
 * ClampApiNumber reads the edit's text through LeadingInt, so text without digits counts as 0.
 */
#include "forwarding/api_link.h"

#include <cctype>
#include <climits>

namespace tarvel::forwarding {

std::string BuildApiLink(const ApiLinkInputs& in) {
    std::string link = "http://" + in.host + "/api/get_ip_list?";
    link += "num=" + in.num;
    link += "&ip=" + in.ip;
    // A level needs both its shown text and its value; a missing country also drops state and
    // city.
    if (!in.countryShown.empty() && !in.countryCode.empty()) {
        link += "&code=" + in.countryCode;
        if (!in.stateShown.empty() && !in.stateValue.empty()) {
            link += "&state=" + in.stateValue;
            if (!in.cityShown.empty() && !in.cityValue.empty()) link += "&city=" + in.cityValue;
        }
    }
    if (!in.type.empty()) link += "&type=" + in.type;
    return link;
}

int LeadingInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so value stays far inside long long. "99999999999" stops at
        // INT_MAX, and its negative form gives -INT_MAX.
        if (value > INT_MAX) {
            value = INT_MAX;
            break;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

std::optional<std::string> ClampApiNumber(const std::string& editText, int remaining) {
    const int n = LeadingInt(editText);
    // With 50 remaining, 80 becomes "50" and 30 stays; with 300 remaining, 500 becomes "200".
    if (remaining < n) return std::to_string(remaining <= kMaxApiNumber ? remaining : kMaxApiNumber);
    if (n > kMaxApiNumber) return std::to_string(kMaxApiNumber);
    return std::nullopt;
}

}  // namespace tarvel::forwarding
