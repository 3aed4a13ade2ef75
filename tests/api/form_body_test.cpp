#include "api/form_body.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <sstream>

namespace tarvel::api {
namespace {

Json::Value Vectors() {
    std::ifstream in(std::string(TARVEL_FIXTURES_DIR) + "/ciphers.json");
    Json::Value root;
    in >> root;
    return root;
}

// How a server reads an application/x-www-form-urlencoded body.
std::vector<std::pair<std::string, std::string>> ParseForm(const std::string& body) {
    auto decode = [](const std::string& s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+') {
                out += ' ';
            } else if (s[i] == '%' && i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    };
    std::vector<std::pair<std::string, std::string>> fields;
    std::stringstream ss(body);
    std::string pair;
    while (std::getline(ss, pair, '&')) {
        const size_t eq = pair.find('=');
        fields.emplace_back(decode(pair.substr(0, eq)), eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
    }
    return fields;
}

class FormBodyVectors : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(FormBodyVectors, MatchesIndependentBodyByteForByte) {
    const auto [name, encipher] = GetParam();
    const Json::Value v = Vectors()[name];
    ASSERT_TRUE(v.isObject()) << name;
    ParamMap params;
    for (const auto& key : v["params"].getMemberNames()) params[key] = v["params"][key].asString();
    const std::string common =
        CommonParamsText(v["device_id"].asString(), v["version"].asString(), v["access_token"].asString());
    EXPECT_EQ(FormBody(params, encipher, common), v["body"].asString());
}

INSTANTIATE_TEST_SUITE_P(Vectors, FormBodyVectors,
                         ::testing::Values(std::make_pair("login_body", true),
                                           std::make_pair("datacenter_list_body", false)));

TEST(FormBody, KeysGoInByteOrderAndBodyEndsWithToken) {
    const std::string common = CommonParamsText("dev", "1.0.0.5", "");
    const std::string body = FormBody({{"b", "2"}, {"a", "1"}, {"B", "3"}}, false, common);
    EXPECT_EQ(body, "B=3&a=1&b=2&" + common);
    EXPECT_EQ(body.substr(body.size() - 14), "&access_token=");
    EXPECT_EQ(FormBody({}, true, common), common);
}

TEST(FormBody, ValuesCannotAddOrReplaceFields) {
    const std::vector<std::string> hostile = {
        "1.2.3.4&status=2", "x=y", "a+b", "100%", "#frag", "two words", "line\nfeed", "&access_token=stolen",
    };
    for (const std::string& value : hostile) {
        const std::string body = FormBody({{"ip", value}, {"status", "1"}}, false, "access_token=t");
        const auto fields = ParseForm(body);
        ASSERT_EQ(fields.size(), 3u) << body;
        EXPECT_EQ(fields[0], std::make_pair(std::string("ip"), value)) << body;
        EXPECT_EQ(fields[1], std::make_pair(std::string("status"), std::string("1"))) << body;
        EXPECT_EQ(fields[2], std::make_pair(std::string("access_token"), std::string("t"))) << body;
    }
}

TEST(FormBody, PlainValuesGoOutUnchanged) {
    for (const std::string value : {"", "US", "10.0.0.1", "25", "abc-DEF_.~:/,;@!", "中文"}) {
        EXPECT_EQ(EscapeFormValue(value), value);
    }
    EXPECT_EQ(EscapeFormValue("a&b=c"), "a%26b%3Dc");
}

TEST(FormBody, EncipheredValuesAreHexEvenWithReservedCharacters) {
    const std::string body = FormBody({{"password", "p@ss word&=+%"}}, true, "");
    EXPECT_EQ(body, "password=4575464615425A475113081E10&");
}

}  // namespace
}  // namespace tarvel::api
