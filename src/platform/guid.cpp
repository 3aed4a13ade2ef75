/*
 * Makes random identifiers by spelling OpenSSL's random bytes in hex.
 */
#include "platform/guid.h"

#include <openssl/rand.h>

namespace tarvel::platform {

std::string NewGuidText() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char b : bytes) {
        // The high four bits come first, so 0x3F gives "3F".
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 15]);
    }
    return text;
}

}  // namespace tarvel::platform
