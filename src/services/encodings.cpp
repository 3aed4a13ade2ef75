#include "services/encodings.h"

namespace tarvel::services {
namespace {

constexpr wchar_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[i]; advances i. Malformed input yields U+FFFD and consumes
// one byte, so decoding always makes progress.
char32_t DecodeOne(std::string_view text, size_t& i) {
    // The caller guarantees i < text.size(); there is no check here.
    const unsigned char c0 = static_cast<unsigned char>(text[i]);
    if (c0 < 0x80) {
        ++i;
        return c0;
    }
    int len = 0;
    char32_t cp = 0;
    // Smallest value that needs this length. A lower result is an overlong form: C0 80 decodes to
    // 0, below 0x80, and is rejected.
    char32_t min = 0;
    if ((c0 & 0xE0) == 0xC0) {
        len = 2, cp = c0 & 0x1F, min = 0x80;
    } else if ((c0 & 0xF0) == 0xE0) {
        len = 3, cp = c0 & 0x0F, min = 0x800;
    } else if ((c0 & 0xF8) == 0xF0) {
        len = 4, cp = c0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    // A sequence cut off by the end of the text must be caught before the loop reads text[i + k].
    if (i + len > text.size()) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k < len; ++k) {
        const unsigned char ck = static_cast<unsigned char>(text[i + k]);
        if ((ck & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (ck & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += len;
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
    // Surrogates left unpaired in wide text end here, since UTF-8 cannot carry them.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) out.push_back(static_cast<wchar_t>(DecodeOne(utf8, i)));
    return out;
}

std::string WideToUtf8(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t cp = static_cast<char32_t>(wide[i]);
        // Tolerate UTF-16 surrogate pairs that reached a wide string.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
            const char32_t lo = static_cast<char32_t>(wide[i + 1]);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::wstring UnescapeU(std::string_view text) {
    std::wstring out;
    size_t i = 0;
    // A high surrogate waiting for the low one in the next escape; 0 means none, as it is no high
    // surrogate itself.
    char32_t pendingHigh = 0;
    // Must run before anything but a matching low surrogate is appended or skipped, so that the
    // replacement lands at the place of the unpaired half.
    auto flushHigh = [&] {
        if (pendingHigh) out.push_back(kReplacement), pendingHigh = 0;
    };
    while (i < text.size()) {
        if (text[i] == '\\') {
            if (i + 5 < text.size() + 0 && text[i + 1] == 'u' && i + 6 <= text.size()) {
                int v = 0;
                bool ok = true;
                for (int k = 0; k < 4; ++k) {
                    const int h = HexValue(text[i + 2 + k]);
                    if (h < 0) ok = false;
                    v = (v << 4) | (h < 0 ? 0 : h);
                }
                if (ok) {
                    const char32_t unit = static_cast<char32_t>(v);
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        flushHigh();
                        pendingHigh = unit;
                    } else if (unit >= 0xDC00 && unit <= 0xDFFF && pendingHigh) {
                        out.push_back(static_cast<wchar_t>(0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00)));
                        pendingHigh = 0;
                    } else {
                        flushHigh();
                        out.push_back(static_cast<wchar_t>(unit));
                    }
                    i += 6;
                    continue;
                }
            }
            // A backslash before anything else is dropped.
            flushHigh();
            ++i;
            continue;
        }
        flushHigh();
        out.push_back(static_cast<wchar_t>(DecodeOne(text, i)));
    }
    flushHigh();
    return out;
}

}  // namespace tarvel::services
