/*
 * Holds two reversible text codings and the Base64 they build on. The hex coding folds its key to
 * one byte and XORs it into every byte of the text. The scramble encodes to Base64, XORs every
 * second character with a mask and encodes again; unscrambling runs the same steps backwards.
 * ScrambleText and UnscrambleText take whole blocks through EncodeGroups and DecodeGroups and
 * leave the remainder to the two-pass functions, and both routes must give the same bytes.
 */
#include "services/ciphers.h"

#include <array>

#include "tarvel/build_settings.h"

namespace tarvel::services {
namespace {

unsigned char FoldKey(std::string_view key) {
    // XOR with every key byte in order is the same as XOR with their combined XOR.
    unsigned char folded = 0;
    for (unsigned char k : key) folded ^= k;
    return folded;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;  // not validated: unknown characters count as zero bits
}

}  // namespace

std::string HexXorEncode(std::string_view text, std::string_view key) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const unsigned char folded = FoldKey(key);
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char b : text) {
        // With key bytes 0x12 and 0x34 the folded byte is 0x26, so "A" (0x41) becomes 0x67 and is
        // written as "67".
        b ^= folded;
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Accepts both letter cases, although HexXorEncode writes capitals. An odd length or a single bad
// digit empties the whole result, which a caller cannot tell from an empty input.
std::string HexXorDecode(std::string_view hex, std::string_view key) {
    if (hex.size() % 2 != 0) return {};
    const unsigned char folded = FoldKey(key);
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexValue(hex[i]);
        const int lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return {};
        out.push_back(static_cast<char>(static_cast<unsigned char>((hi << 4) | lo) ^ folded));
    }
    return out;
}

std::string_view ServiceKey() { return build::kServiceKey; }
std::string_view CredentialKey() { return build::kCredentialKey; }
unsigned char ForwardsMask() { return build::kForwardsMask; }

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for texts shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte fills two characters, the second padded with zero bits: "A" gives "QQ==".
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        // Two bytes fill three characters: "AB" gives "QUI=".
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string Base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        if (c == '=') break;
        // acc is never cleared: old bits run off the top of the unsigned value, and only the low
        // bits are read. In "QQ==" the two characters bring 12 bits, 8 of them leave as "A", and
        // the last 4 are dropped at the "=".
        acc = (acc << 6) | static_cast<unsigned>(Base64Value(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// Nine bytes of text become twelve characters of the inner Base64, whose even characters are
// masked, and those sixteen of the outer one: the scramble works block by block. Whole blocks are
// done in one step each; the rest (and, when unscrambling, anything from a block that is not
// plain Base64 on) goes through the two passes as written above.

namespace {

// Blocks can be handled separately because 9 and 12 are multiples of 3, so neither Base64 layer
// pads inside a block, and because 12 is even, so the masked positions fall the same way in each
// block as in the whole text.
constexpr size_t kPlainBlock = 9, kInnerBlock = 12, kOuterBlock = 16;

// Reads groups * 3 bytes and writes groups * 4 characters, with no padding or terminator; the
// caller provides the room.
void EncodeGroups(const unsigned char* in, size_t groups, char* out) {
    for (size_t g = 0; g < groups; ++g, in += 3, out += 4) {
        const unsigned v = (unsigned(in[0]) << 16) | (unsigned(in[1]) << 8) | in[2];
        out[0] = kAlphabet[(v >> 18) & 63];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = kAlphabet[v & 63];
    }
}

// The value of a Base64 character, or -1 for any other (including "=").
int StrictBase64Value(unsigned char c) {
    // Built once, on the first call. Unlike Base64Value it tells a foreign character from "A",
    // whose value is 0, and the block route needs that to know when to give up.
    static const auto table = [] {
        std::array<signed char, 256> t{};
        t.fill(-1);
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    return table[c];
}

// Decodes groups of four characters into three bytes; false (out partly written) when one of
// them is not a Base64 character.
bool DecodeGroups(const unsigned char* in, size_t groups, unsigned char* out) {
    for (size_t g = 0; g < groups; ++g, in += 4, out += 3) {
        const int a = StrictBase64Value(in[0]), b = StrictBase64Value(in[1]), c = StrictBase64Value(in[2]),
                  d = StrictBase64Value(in[3]);
        // -1 has all its bits set, so the OR is negative exactly when at least one of the four is
        // -1.
        if ((a | b | c | d) < 0) return false;
        const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
    }
    return true;
}

std::string ScrambleInTwoPasses(std::string_view text, unsigned char mask) {
    std::string e = Base64Encode(text);
    // Padding is masked as well when it falls on an even position, as the first "=" of "==" does.
    // The outer encoding carries whatever byte results.
    for (size_t i = 0; i < e.size(); i += 2) e[i] = static_cast<char>(static_cast<unsigned char>(e[i]) ^ mask);
    return Base64Encode(e);
}

std::string UnscrambleInTwoPasses(std::string_view text, unsigned char mask) {
    std::string e = Base64Decode(text);
    // XOR with the same mask undoes the masking, but it has to happen between the two decodings.
    for (size_t i = 0; i < e.size(); i += 2) e[i] = static_cast<char>(static_cast<unsigned char>(e[i]) ^ mask);
    return Base64Decode(e);
}

}  // namespace

std::string ScrambleText(std::string_view text, unsigned char mask) {
    // For 20 bytes, two blocks give 32 characters; the 2 bytes left become 4 inner and 8 outer
    // characters, 40 in all.
    const size_t blocks = text.size() / kPlainBlock;
    std::string out(blocks * kOuterBlock, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char inner[kInnerBlock];
    for (size_t k = 0; k < blocks; ++k) {
        EncodeGroups(in + k * kPlainBlock, 3, reinterpret_cast<char*>(inner));
        for (size_t j = 0; j < kInnerBlock; j += 2) inner[j] ^= mask;
        EncodeGroups(inner, 4, out.data() + k * kOuterBlock);
    }
    out += ScrambleInTwoPasses(text.substr(blocks * kPlainBlock), mask);
    return out;
}

std::string UnscrambleText(std::string_view text, unsigned char mask) {
    const size_t blocks = text.size() / kOuterBlock;
    std::string out(blocks * kPlainBlock, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char inner[kInnerBlock];
    size_t k = 0;
    // A break leaves k at the block that failed. This also happens with regular input: 8 bytes
    // scramble to 16 characters, a full block by size, but its inner text ends in "=", which the
    // second DecodeGroups refuses.
    for (; k < blocks; ++k) {
        if (!DecodeGroups(in + k * kOuterBlock, 4, inner)) break;
        for (size_t j = 0; j < kInnerBlock; j += 2) inner[j] ^= mask;
        if (!DecodeGroups(inner, 3, reinterpret_cast<unsigned char*>(out.data() + k * kPlainBlock))) break;
    }
    // Cuts off the bytes a failed block may have partly written, since the two-pass route decodes
    // that block again from its start.
    out.resize(k * kPlainBlock);
    out += UnscrambleInTwoPasses(text.substr(k * kOuterBlock), mask);
    return out;
}

}  // namespace tarvel::services
