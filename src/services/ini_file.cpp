/*
 * Reads and writes single INI values as text, with the number functions layered on top. Every
 * access goes through a store object made for that call, so the object itself holds nothing but
 * the path. ReadInt and ReadUInt fetch through ReadString and parse with different rules, while
 * the integer writers end in WriteString, where failures are logged.
 */
#include "services/ini_file.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "platform/ini_store.h"
#include "platform/paths.h"
#include "services/logger.h"

namespace tarvel::services {
namespace {

platform::CIniStore Store(const std::string& path, unsigned mode) {
    platform::CIniStore store(path);
    store.SetFileMode(mode, false);
    return store;
}

// Blanks, an optional sign and decimal digits; no digits gives 0. Like the profile functions the
// value wraps at 32 bits instead of failing.
int ParseLeadingInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    // Unsigned arithmetic makes the wrap well defined: "4294967297" gives 1, and "-5" becomes 0 -
    // 5, which reads back as -5.
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    if (negative) value = 0u - value;
    return static_cast<int>(value);
}

// The longest leading floating-point number, truncated towards zero and reduced to 32 bits; text
// without a number, NaN and values beyond 64-bit range give 0.
unsigned ParseFloatUInt(const std::string& text) {
    const double d = std::strtod(text.c_str(), nullptr);
    // Checked before the cast, because converting a double outside the 64-bit range is undefined.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    // Going through int64_t lets negative numbers wrap: "-1" gives 4294967295.
    return static_cast<unsigned>(static_cast<uint32_t>(static_cast<int64_t>(d)));
}

}  // namespace

CIniFile::CIniFile(bool absolute, const std::string& name)
    : path_(absolute ? name : platform::ProgramFolder() + name) {}

std::string CIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
    return Store(path_, kCreateMode).Read(section, key).value_or(def);
}

int CIniFile::ReadInt(const std::string& section, const std::string& key, int def) const {
    // A missing key and an empty text both end up as def here, whereas ReadUInt turns an empty
    // text into 0.
    const std::string text = ReadString(section, key, {});
    return text.empty() ? def : ParseLeadingInt(text);
}

unsigned CIniFile::ReadUInt(const std::string& section, const std::string& key, unsigned def) const {
    return ParseFloatUInt(ReadString(section, key, std::to_string(def)));
}

bool CIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    const auto written = Store(path_, kCreateMode).Write(section, key, value);
    if (!written) TARVEL_LOG(log::kError, "[" + section + "] " + key + " not saved: " + written.Error());
    return written.IsOk();
}

bool CIniFile::WriteInt(const std::string& section, const std::string& key, int value) {
    return WriteString(section, key, std::to_string(value));
}

bool CIniFile::WriteUInt(const std::string& section, const std::string& key, unsigned value) {
    return WriteString(section, key, std::to_string(value));
}

}  // namespace tarvel::services
