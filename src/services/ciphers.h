// Local ciphers: the hex-XOR obfuscation of request values, answers and stored credentials,
// the saved-forwards scramble, and Base64. These are obfuscations whose exact output the service
// and the stored files depend on, not cryptography.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::services {

// Every byte is XORed with each key byte in turn, then written as two upper-case hex digits.
std::string HexXorEncode(std::string_view text, std::string_view key);
// Inverse of HexXorEncode; empty when the input has odd length or a non-hex character.
std::string HexXorDecode(std::string_view hex, std::string_view key);

// The build's keys.
std::string_view ServiceKey();
std::string_view CredentialKey();
unsigned char ForwardsMask();

std::string Base64Encode(std::string_view bytes);
// Stops at the first '=' and does not validate other characters (best effort).
std::string Base64Decode(std::string_view text);

// Base64, XOR every even-indexed character with the mask, Base64 again.
std::string ScrambleText(std::string_view text, unsigned char mask);
std::string UnscrambleText(std::string_view text, unsigned char mask);
inline std::string ScrambleText(std::string_view text) { return ScrambleText(text, ForwardsMask()); }
inline std::string UnscrambleText(std::string_view text) { return UnscrambleText(text, ForwardsMask()); }

}  // namespace tarvel::services
