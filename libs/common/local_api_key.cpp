/*
 * Builds one string from the seven request values in a single pass; a flag remembers whether
 * position alone still identifies a passed-on field, and names are written once it does not.
 */
#include "common/local_api_key.h"

#include <string_view>

namespace tarvel::common {

namespace {

constexpr std::array<std::string_view, 7> kNames = {"num", "zip", "code", "state", "city", "ip", "type"};

std::string Escaped(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '|':
                out += "%7C";
                break;
            case '=':
                out += "%3D";
                break;
            // Escaping the escape sign too keeps a literal "%7C" (written "%257C") apart from an
            // escaped "|".
            case '%':
                out += "%25";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string LocalApiKey(const LocalApiArgs& args) {
    // code, ip and type are what the client passes on (the rest only tells requests apart).
    constexpr std::array<bool, 7> kPassed = {true, false, true, false, false, true, true};
    std::string key = Escaped(args[0]);
    // An empty num is a gap as well: with only code "US" the key is "|code=US".
    bool gap = args[0].empty();
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i].empty()) {
            if (kPassed[i]) gap = true;
            continue;
        }
        key += "|";
        if (gap || !kPassed[i]) key += std::string(kNames[i]) + "=";
        key += Escaped(args[i]);
    }
    return key;
}

}  // namespace tarvel::common
