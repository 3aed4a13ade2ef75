// The INI rules that the client and both plugin libraries share.
#include "common/ini_section.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvel::common {
namespace {

struct Case {
    const char* name;
    std::string text;
    std::string section, key;
    std::optional<std::string> value;
};

TEST(IniSection, ValueOfAKeyInASection) {
    const std::string kBom = "\xEF\xBB\xBF";
    const Case cases[] = {
        {"plain", "[Engine]\nupstream=http\n", "Engine", "upstream", "http"},
        {"names without case", "[ENGINE]\nUpStream=http\n", "engine", "UPSTREAM", "http"},
        {"blanks around names and =", "  [ Engine ]  \n\t upstream \t=\t http \t\n", "Engine", "upstream", "http"},
        {"blanks inside a value stay", "[S]\nk= a b \n", "S", "k", "a b"},
        {"CRLF", "[S]\r\nk=v\r\nj=w\r\n", "S", "j", "w"},
        {"last line without an end", "[S]\nk=v", "S", "k", "v"},
        {"first of duplicate keys", "[S]\nk=1\nk=2\n", "S", "k", "1"},
        {"section repeated", "[S]\na=1\n[T]\nk=t\n[S]\nk=2\n", "S", "k", "2"},
        {"missing section", "[T]\nk=v\n", "S", "k", std::nullopt},
        {"missing key", "[S]\nj=v\n", "S", "k", std::nullopt},
        {"key before any section", "k=v\n[S]\n", "S", "k", std::nullopt},
        {"key of another section", "[S]\n[T]\nk=v\n", "S", "k", std::nullopt},
        {"; comment", "[S]\n;k=1\nk=2\n", "S", "k", "2"},
        {"# comment", "[S]\n  # k=1\nk=2\n", "S", "k", "2"},
        {"comment only", "[S]\n;k=1\n", "S", "k", std::nullopt},
        {"header without ]", "[S\nk=v\n", "S", "k", "v"},
        {"text after ]", "[S] ; note\nk=v\n", "S", "k", "v"},
        {"double quotes dropped", "[S]\nk=\"a b\"\n", "S", "k", "a b"},
        {"single quotes dropped", "[S]\nk='x'\n", "S", "k", "x"},
        {"unmatched quote kept", "[S]\nk=\"x\n", "S", "k", "\"x"},
        {"empty value", "[S]\nk=\n", "S", "k", ""},
        {"= inside the value", "[S]\nk=a=b\n", "S", "k", "a=b"},
        {"line without =", "[S]\nk\nk=v\n", "S", "k", "v"},
        {"BOM is not skipped by the reader", kBom + "[S]\nk=v\n", "S", "k", std::nullopt},
        {"BOM skipped first", std::string(SkipUtf8Bom(kBom + "[S]\nk=v\n")), "S", "k", "v"},
    };
    for (const Case& c : cases) EXPECT_EQ(IniValue(c.text, c.section, c.key), c.value) << c.name;
}

// Offsets cover the text without gaps, so that a writer can splice a line in or out.
TEST(IniSection, ScanClassifiesLinesAndKeepsTheirPlaces) {
    const std::string text = "[S]\r\n; c\r\n\r\nk = v\r\nword\n  [T]";
    const auto lines = ScanIni(text);
    using K = IniLine::Kind;
    ASSERT_EQ(lines.size(), 6u);
    const K kinds[] = {K::kSection, K::kComment, K::kBlank, K::kKey, K::kOther, K::kSection};
    size_t at = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].kind, kinds[i]) << i;
        EXPECT_EQ(lines[i].begin, at) << i;
        at = lines[i].end;
    }
    EXPECT_EQ(at, text.size());
    EXPECT_EQ(lines[0].name, "S");
    EXPECT_EQ(lines[3].name, "k");
    EXPECT_EQ(lines[3].value, "v");
    EXPECT_EQ(lines[5].name, "T");
    EXPECT_TRUE(ScanIni("").empty());
}

}  // namespace
}  // namespace tarvel::common
