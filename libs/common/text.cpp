/*
 * Trims, lowercases and percent-decodes text byte by byte with explicit ASCII ranges, so the
 * results do not depend on the locale.
 */
#include "common/text.h"

namespace tarvel::common {

namespace {

char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Negative because 0 is a valid digit; PercentDecode checks both digits before combining them.
    return -1;
}

}  // namespace

std::string_view TrimSet(std::string_view s, std::string_view lead, std::string_view trail) {
    while (!s.empty() && lead.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && trail.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    // The view still points into the caller's bytes and must not outlive them.
    return s;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = LowerByte(c);
    return out;
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            // The loop's ++i passes the third byte; decoded output is not scanned again, so
            // "%2541" gives "%41".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace tarvel::common
