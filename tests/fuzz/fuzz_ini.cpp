// The INI text rules under the settings files: any text, any section and key. A value written with
// IniUpdate reads back with IniLookup.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/ini_store.h"

using namespace tarvel::platform;

namespace {

// Names and values a caller of the settings files can pass: no line breaks, no brackets or '='
// in names, no blanks at either end.
bool PlainName(std::string_view s) {
    if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') return false;
    for (char c : s)
        if (c == '\n' || c == '\r' || c == '[' || c == ']' || c == '=' || c == ';' || c == '#' || c == '\0') return false;
    return true;
}

bool PlainValue(std::string_view s) {
    if (!s.empty() && (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t' ||
                       s.front() == '"' || s.front() == '\''))
        return false;
    for (char c : s)
        if (c == '\n' || c == '\r' || c == '\0') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // section NUL key NUL value NUL text
    size_t a = in.find('\0'), b = a == std::string_view::npos ? a : in.find('\0', a + 1),
           c = b == std::string_view::npos ? b : in.find('\0', b + 1);
    if (c == std::string_view::npos) {
        IniLookup(in, "Engine", "upstream");
        return 0;
    }
    const std::string_view section = in.substr(0, a), key = in.substr(a + 1, b - a - 1),
                           value = in.substr(b + 1, c - b - 1), text = in.substr(c + 1);
    IniLookup(text, section, key);
    if (!PlainName(section) || !PlainName(key) || !PlainValue(value)) return 0;
    const std::string written = IniUpdate(text, section, key, &value);
    const auto back = IniLookup(written, section, key);
    FUZZ_CHECK(back && *back == value);
    // Removing takes the first copy of a key only: a hand-edited file may hold a second one.
    IniUpdate(written, section, key, nullptr);
    return 0;
}
