// Random identifiers.
#pragma once

#include <string>

namespace tarvel::platform {

// 16 random bytes from OpenSSL's generator as 32 upper-case hex digits; empty when the generator
// fails.
std::string NewGuidText();

}  // namespace tarvel::platform
