// The INI reading rules that the client and both plugin libraries share, so that all of them read
// config.dat alike.
//
// Lines end in LF or CRLF. "[name]" opens a section (a missing "]" closes at the line's end); a
// line starting with ';' or '#' is a comment; "key=value" lines belong to the section above them.
// Names compare without regard to ASCII case; blanks (space, tab) around names and values are
// dropped, and one pair of matching quotes around a value. A section may appear more than once:
// its keys are read from every occurrence, and the first line of a key holds its value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::common {

struct IniLine {
    enum class Kind : uint8_t { kBlank, kComment, kSection, kKey, kOther };
    Kind kind = Kind::kBlank;
    std::string_view name;   // kSection: its name; kKey: the key
    std::string_view value;  // kKey: the value, blanks dropped, quotes kept
    size_t begin = 0;        // where the line starts in the text
    size_t end = 0;          // where the next line starts (after this line's end)
};

// Every line of text, classified.
std::vector<IniLine> ScanIni(std::string_view text);

// The value without one pair of matching quotes ("..." or '...').
std::string_view Unquote(std::string_view value);

// The value of key in section (unquoted); nullopt when the section or key is missing.
std::optional<std::string> IniValue(std::string_view text, std::string_view section, std::string_view key);

// The text without a UTF-8 byte order mark at its start (the plugins accept one in config.dat).
std::string_view SkipUtf8Bom(std::string_view text);

}  // namespace tarvel::common
