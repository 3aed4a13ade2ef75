/*
 * Splits form bodies and query strings into decoded pairs and finds values in them. ParseForm cuts
 * at "&" and "=" while the text is still encoded and decodes each side afterwards, so "%26" or
 * "%3D" inside a value does not split it.
 */
#include "form.h"

namespace tarvel::sim {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            // "%4a" gives 4 * 16 + 10 = 74, the letter J. The two digits are then skipped.
            out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    // The last piece ends at body.size(), which sets start one past it and ends the loop.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view piece = body.substr(start, end - start);
        if (!piece.empty()) {
            // Only the first "=" separates: "a=b=c" is key "a" with value "b=c".
            const size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                pairs.emplace_back(PercentDecode(piece), std::string());
            } else {
                pairs.emplace_back(PercentDecode(piece.substr(0, eq)),
                                   PercentDecode(piece.substr(eq + 1)));
            }
        }
        start = end + 1;
    }
    return pairs;
}

std::string FormValue(const std::vector<std::pair<std::string, std::string>>& form,
                      std::string_view key, std::string_view fallback) {
    // Searched from the back, so the last pair wins.
    for (auto it = form.rbegin(); it != form.rend(); ++it) {
        if (it->first == key) return it->second;
    }
    return std::string(fallback);
}

}  // namespace tarvel::sim
