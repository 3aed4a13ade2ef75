/*
 * Splits INI text into classified lines in one pass and answers key lookups by walking them. Names
 * and values are views into the caller's text, so a scanned line is usable only while that text
 * lives; a lookup returns its own copy. Each lookup scans the whole text again.
 */
#include "common/ini_section.h"

#include "common/text.h"

namespace tarvel::common {

namespace {

IniLine Classify(std::string_view body) {
    IniLine line;
    const std::string_view trimmed = TrimBlanks(body);
    if (trimmed.empty()) return line;
    if (trimmed.front() == '[') {
        const std::string_view inner = trimmed.substr(1);
        line.kind = IniLine::Kind::kSection;
        line.name = TrimBlanks(inner.substr(0, inner.find(']')));
        return line;
    }
    if (trimmed.front() == ';' || trimmed.front() == '#') {
        line.kind = IniLine::Kind::kComment;
        return line;
    }
    // The first "=" splits, so "a=b=c" is key "a" with value "b=c".
    const size_t eq = body.find('=');
    if (eq == std::string_view::npos) {
        line.kind = IniLine::Kind::kOther;
        return line;
    }
    line.kind = IniLine::Kind::kKey;
    line.name = TrimBlanks(body.substr(0, eq));
    line.value = TrimBlanks(body.substr(eq + 1));
    return line;
}

}  // namespace

std::vector<IniLine> ScanIni(std::string_view text) {
    std::vector<IniLine> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        // The line break counts into end, so the lines cover the text without holes: "a=1\r\nb"
        // gives 0 to 5 and 5 to 6.
        const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view body = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
        if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
        IniLine line = Classify(body);
        line.begin = pos;
        line.end = end;
        lines.push_back(line);
        pos = end;
    }
    return lines;
}

std::string_view Unquote(std::string_view v) {
    // The length check keeps a lone quote from passing as both ends of a pair.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
}

std::optional<std::string> IniValue(std::string_view text, std::string_view section, std::string_view key) {
    bool inSection = false;
    for (const IniLine& line : ScanIni(text)) {
        if (line.kind == IniLine::Kind::kSection) inSection = IEquals(line.name, section);
        else if (inSection && line.kind == IniLine::Kind::kKey && IEquals(line.name, key))
            return std::string(Unquote(line.value));
    }
    return std::nullopt;
}

std::string_view SkipUtf8Bom(std::string_view text) {
    // Left in place, the mark would hide a "[" on the first line from Classify; IniValue does not
    // drop it itself.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text;
}

}  // namespace tarvel::common
