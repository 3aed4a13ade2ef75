// Small text helpers over ASCII: trimming, case, and the percent-decoding of a URL query.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::common {

// Space and tab: the blanks of INI lines and HTTP header values.
inline constexpr std::string_view kBlanks = " \t";
// Every ASCII white-space byte (space, \t, \n, \v, \f, \r).
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// Without leading bytes of lead and trailing bytes of trail.
std::string_view TrimSet(std::string_view s, std::string_view lead, std::string_view trail);
// Without leading and trailing blanks.
inline std::string_view TrimBlanks(std::string_view s) { return TrimSet(s, kBlanks, kBlanks); }
// Without leading and trailing white space.
inline std::string_view Trim(std::string_view s) { return TrimSet(s, kWhiteSpace, kWhiteSpace); }

// A-Z become a-z; every other byte stays.
std::string Lower(std::string_view s);
// Equal when compared without regard to ASCII case (inline: the relay's header parsers use it).
inline bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A URL query component: "+" is a space, "%XY" the byte XY; a "%" without two hex digits stays.
std::string PercentDecode(std::string_view text);

}  // namespace tarvel::common
