// Text conversions. Narrow text is UTF-8 on this platform, so the "OEM" and "ANSI" code pages of
// the original design are both UTF-8; the conversions go between UTF-8 and wide (UTF-32) text.
// Invalid UTF-8 becomes U+FFFD, never an error.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::services {

std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

inline std::wstring AnsiToWide(std::string_view text) { return Utf8ToWide(text); }
// Through wide text: the result is valid UTF-8 (invalid sequences replaced).
inline std::string Utf8ToOem(std::string_view utf8) { return WideToUtf8(Utf8ToWide(utf8)); }

// "\uXXXX" becomes that character (surrogate pairs are joined), a backslash before anything
// else is dropped, every other text is taken as UTF-8.
std::wstring UnescapeU(std::string_view text);

}  // namespace tarvel::services
