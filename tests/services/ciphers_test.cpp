#include "services/ciphers.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <random>

#include "services/encodings.h"

namespace tarvel::services {
namespace {

// A parse failure is recorded but does not stop the caller, because a function that returns a
// value cannot use ASSERT. A group missing from the file simply gives a loop with no rounds.
Json::Value LoadVectors() {
    std::ifstream in(std::string(TARVEL_FIXTURES_DIR) + "/ciphers.json");
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors;
    return root;
}

// Takes two digits per byte, so "41FF" gives the bytes 0x41 and 0xFF. An odd last digit is
// ignored, and a pair that does not start with a hex digit makes stoi throw.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A vector with text_hex can hold bytes that are not valid JSON text; that field wins over text
// when present.
std::string VectorText(const Json::Value& v) {
    return v.isMember("text_hex") ? FromHex(v["text_hex"].asString()) : v["text"].asString();
}

// The keyed vectors hold only for these keys and this mask. If this test fails, look at the build
// settings before the ciphers.
TEST(Ciphers, BuildKeysMatchTheVectorSettings) {
    const Json::Value root = LoadVectors();
    EXPECT_EQ(ServiceKey(), root["settings"]["service_key"].asString());
    EXPECT_EQ(CredentialKey(), root["settings"]["credential_key"].asString());
    EXPECT_EQ(ForwardsMask(), std::stoi(root["settings"]["forwards_mask"].asString(), nullptr, 16));
}

TEST(Ciphers, HexXorVectors) {
    const Json::Value root = LoadVectors();
    for (const auto& v : root["hex_xor_service_key"]) {
        EXPECT_EQ(HexXorEncode(VectorText(v), ServiceKey()), v["encoded"].asString());
        EXPECT_EQ(HexXorDecode(v["encoded"].asString(), ServiceKey()), VectorText(v));
    }
    for (const auto& v : root["hex_xor_credential_key"]) {
        EXPECT_EQ(HexXorEncode(VectorText(v), CredentialKey()), v["encoded"].asString());
    }
    // Decode-only vectors, so their inputs need not be something the encoder would produce.
    for (const auto& v : root["hex_xor_decode_service_key"]) {
        EXPECT_EQ(HexXorDecode(v["input"].asString(), ServiceKey()), v["decoded"].asString()) << v["input"];
    }
}

TEST(Ciphers, HexXorDecodeAcceptsLowerCaseAndRejectsBadInput) {
    const std::string upper = HexXorEncode("hello", ServiceKey());
    std::string lower = upper;
    // The cast matters: tolower is undefined for a negative char.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(HexXorDecode(lower, ServiceKey()), "hello");
    struct Case { const char* input; };
    // A bad second digit, a space, two bad digits, an odd length and a sign. Lenient number
    // parsing would take some of these, but one bad character must empty the whole result.
    for (const Case c : {Case{"0G"}, Case{"0 "}, Case{"ZZ"}, Case{"123"}, Case{"-1"}}) {
        EXPECT_EQ(HexXorDecode(c.input, ServiceKey()), "") << c.input;
    }
}

TEST(Ciphers, HexXorRoundTripsRandomBytes) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 500; ++round) {
        std::string t(rng() % 64, '\0');
        for (auto& c : t) c = static_cast<char>(rng() & 0xFF);
        // Every seventh round surely ends in a NUL and two bytes above 0x7F, which random data
        // might miss.
        if (round % 7 == 0) t += std::string("\0\xff\x80", 3);
        const std::string enc = HexXorEncode(t, CredentialKey());
        ASSERT_EQ(enc.size(), t.size() * 2);
        ASSERT_EQ(enc, HexXorEncode(t, CredentialKey()));  // deterministic
        ASSERT_EQ(HexXorDecode(enc, CredentialKey()), t);
        ASSERT_EQ(HexXorDecode(HexXorEncode(t, ServiceKey()), ServiceKey()), t);
    }
}

TEST(Ciphers, Base64Vectors) {
    for (const auto& v : LoadVectors()["base64"]) {
        EXPECT_EQ(Base64Encode(v["text"].asString()), v["encoded"].asString());
        EXPECT_EQ(Base64Decode(v["encoded"].asString()), v["text"].asString());
    }
}

TEST(Ciphers, ScrambleVectorsAndForwardsFileNames) {
    const Json::Value root = LoadVectors();
    for (const auto& v : root["scramble"]) {
        EXPECT_EQ(ScrambleText(v["text"].asString()), v["scrambled"].asString());
        EXPECT_EQ(UnscrambleText(v["scrambled"].asString()), v["text"].asString());
    }
    for (const auto& v : root["forwards_file_name"]) {
        // The file name is built from the scrambled user id, so a change to the scramble would
        // change which file a user's data is looked up in.
        EXPECT_EQ("data" + ScrambleText(v["user_id"].asString()) + ".dat", v["file"].asString());
    }
}

TEST(Ciphers, ScrambleRoundTripsBinary) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::string t(rng() % 100, '\0');
        for (auto& c : t) c = static_cast<char>(rng() & 0xFF);
        ASSERT_EQ(UnscrambleText(ScrambleText(t)), t);
    }
}

// The scramble works nine bytes at a time; it must give what the two Base64 passes give, for
// every length and for scrambled texts that are damaged (characters outside Base64, "=" inside).
TEST(Ciphers, ScrambleByBlocksEqualsTheTwoPasses) {
    const unsigned char mask = 0x5A;
    // The reference: Base64, XOR of the characters at even positions, Base64 again; decoding runs
    // the same steps backwards, as XOR undoes itself. With mask 0x5A, "abc" becomes "YWJj", then
    // the bytes 03 57 10 6A, then "A1cQag==".
    const auto twoPasses = [mask](std::string_view text, bool scramble) {
        std::string e = scramble ? Base64Encode(text) : Base64Decode(text);
        for (size_t i = 0; i < e.size(); i += 2) e[i] = static_cast<char>(static_cast<unsigned char>(e[i]) ^ mask);
        return scramble ? Base64Encode(e) : Base64Decode(e);
    };
    std::mt19937 rng(11);
    // Nine bytes become 12 and then 16 characters with no padding in either pass. Lengths 0 to 119
    // reach every remainder of nine, with up to thirteen full blocks before it.
    for (size_t length = 0; length < 120; ++length) {
        std::string t(length, '\0');
        for (auto& c : t) c = static_cast<char>(rng() & 0xFF);
        const std::string scrambled = ScrambleText(t, mask);
        ASSERT_EQ(scrambled, twoPasses(t, true)) << length;
        ASSERT_EQ(UnscrambleText(scrambled, mask), t) << length;
        // Damaged: one character replaced by one outside Base64, by "=", or by a letter.
        for (const char bad : {'#', '=', 'q'}) {
            std::string damaged = scrambled;
            // Length 0 scrambles to an empty text, where the modulo below would divide by zero, so
            // the bad character stands alone.
            if (damaged.empty()) damaged = std::string(1, bad);
            else damaged[rng() % damaged.size()] = bad;
            ASSERT_EQ(UnscrambleText(damaged, mask), twoPasses(damaged, false)) << length << " " << bad;
        }
    }
}

TEST(Encodings, WideRoundTripAndInvalidUtf8) {
    EXPECT_EQ(AnsiToWide("中文 abc"), L"中文 abc");
    EXPECT_EQ(WideToUtf8(L"中文 abc"), "中文 abc");
    // The literal is split because "\xffb" would be read as one hex escape. Each invalid byte
    // becomes one U+FFFD, so the cut-off sequence in the next case gives two.
    EXPECT_EQ(AnsiToWide(std::string("a\xff" "b", 3)), std::wstring(L"a\uFFFDb"));
    EXPECT_EQ(AnsiToWide(std::string("\xe4\xb8", 2)), std::wstring(L"\uFFFD\uFFFD"));
    // EF BF BD is U+FFFD in UTF-8: the result stays UTF-8, with the broken byte replaced.
    EXPECT_EQ(Utf8ToOem(std::string("ok\xc3", 3)), "ok\xEF\xBF\xBD");
    EXPECT_EQ(Utf8ToOem("plain ascii {\"code\":200}"), "plain ascii {\"code\":200}");
    EXPECT_EQ(Utf8ToOem(""), "");
}

TEST(Encodings, UnescapeU) {
    EXPECT_EQ(UnescapeU("\\u4E2D"), L"中");
    EXPECT_EQ(UnescapeU("a\\u4e2d\\u6587b"), L"a中文b");
    EXPECT_EQ(UnescapeU("x\\ny"), L"xny");            // backslash before anything else is dropped
    EXPECT_EQ(UnescapeU("\\uD83D\\uDE00"), L"\U0001F600");  // surrogate pair joined
    EXPECT_EQ(UnescapeU("tail\\u12"), L"tailu12");     // too short: backslash dropped
    EXPECT_EQ(UnescapeU("版本"), L"版本");
}

}  // namespace
}  // namespace tarvel::services
