/*
 * Builds request bodies from parameters that are either percent-encoded or enciphered to
 * hexadecimal, and appends the common text as it is, so that text must already be in form
 * encoding.
 */
#include "api/form_body.h"

#include "services/ciphers.h"

namespace tarvel::api {
namespace {

// The unsigned type matters: as a negative signed char, a UTF-8 byte from 0x80 up would pass the
// first test and be escaped.
bool NeedsEscape(unsigned char c) {
    return c <= 0x20 || c == 0x7F || c == '&' || c == '=' || c == '+' || c == '%' || c == '#';
}

}  // namespace

std::string EscapeFormValue(const std::string& value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (NeedsEscape(c)) {
            out.push_back('%');
            // High half first: '&' is 0x26 and becomes "%26".
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0x0F]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string CommonParamsText(const std::string& deviceId, const std::string& version, const std::string& accessToken) {
    const auto key = services::ServiceKey();
    return "mask=" + services::HexXorEncode(deviceId, key) + "&platform=" + services::HexXorEncode("4", key) +
           "&version=" + services::HexXorEncode(version, key) + "&access_token=" + EscapeFormValue(accessToken);
}

std::string FormBody(const ParamMap& params, bool encipher, const std::string& commonParams) {
    std::string body;
    for (const auto& [key, value] : params) {
        body += EscapeFormValue(key);
        body += '=';
        body += encipher ? services::HexXorEncode(value, services::ServiceKey()) : EscapeFormValue(value);
        // The closing '&' lets the common parameters follow directly.
        body += '&';
    }
    return body + commonParams;
}

}  // namespace tarvel::api
