// Form bodies (key=value&...) and query strings as the client sends them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel::sim {

// "%41" becomes "A", "+" a space; a broken escape is kept as it is.
std::string PercentDecode(std::string_view text);

// Pairs in the order sent, keys and values percent-decoded. Empty pieces are skipped; a piece
// without "=" is a key with an empty value.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body);

// The value of the last pair named key, or fallback.
std::string FormValue(const std::vector<std::pair<std::string, std::string>>& form,
                      std::string_view key, std::string_view fallback = {});

}  // namespace tarvel::sim
