#include "api/catalogue.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include "services/ciphers.h"

namespace tarvel::api {
namespace {

std::string Enc(const std::string& text) { return services::HexXorEncode(text, services::ServiceKey()); }

std::vector<RegionRecord> Countries() {
    const std::string answer = R"({"code":200,"data":[{"code":")" + Enc("CN") + R"(","country":")" + Enc("China") +
                               R"("},{"code":")" + Enc("CH") + R"(","country":")" + Enc("Switzerland") +
                               R"("},{"code":")" + Enc("US") + R"(","country":")" + Enc("United States") +
                               R"("},{"code":")" + Enc("ZA") + R"(","country":")" + Enc("中国台湾") +
                               R"("},{"country":")" + Enc("Nowhere") + R"("}]})";
    return CountryRegions(answer);
}

TEST(Catalogue, CountryAnswerBecomesRegions) {
    const auto regions = Countries();
    ASSERT_EQ(regions.size(), 5u);
    EXPECT_EQ(regions[0], (RegionRecord{"", "CN", "China", "", "", ""}));
    EXPECT_EQ(regions[3].name, "中国台湾");
    EXPECT_EQ(regions[4], (RegionRecord{"", "", "Nowhere", "", "", ""}));
    EXPECT_TRUE(CountryRegions(R"({"code":156,"msg":"x"})").empty());
}

TEST(Catalogue, SearchMatchesNameOrCodeInAnyCase) {
    const auto all = Countries();
    struct Case {
        const char* text;
        std::vector<std::string> codes;
        bool exact;
    } cases[] = {
        {"ch", {"CN", "CH"}, false},  // "China" by name, "CH" by code
        {"CH", {"CN", "CH"}, false},
        {"cHiNa", {"CN"}, true},
        {"united states", {"US"}, true},
        {"s", {"CH", "US"}, false},
        {"台湾", {"ZA"}, false},
        {"xyz", {}, false},
    };
    for (const Case& c : cases) {
        bool exact = !c.exact;
        const auto shown = MatchRegions(all, c.text, &exact);
        std::vector<std::string> codes;
        for (const auto& r : shown) codes.push_back(r.code);
        EXPECT_EQ(codes, c.codes) << c.text;
        EXPECT_EQ(exact, c.exact) << c.text;
    }
}

TEST(Catalogue, RegionsOfCountryComparesWholeName) {
    std::vector<RegionRecord> states = {{"", "US", "United States", "", "Ohio", ""},
                                        {"", "US", "United", "", "X", ""}};
    EXPECT_EQ(RegionsOfCountry(states, "United States").size(), 1u);
    EXPECT_TRUE(RegionsOfCountry({}, "China").empty());
}

TEST(Catalogue, LocalApiAnswerAddsMissingMembersAndEnciphersAgain) {
    const std::string answer = R"({"code":200,"msg":"ok","data":{"list":[{"ip":")" + Enc("1.2.3.4") +
                               R"(","port":8080,"ping":")" + Enc("12") + R"("},{"ip":")" + Enc("5.6.7.8") +
                               R"(","city":")" + Enc("Paris") + R"("}],"total":2}})";
    const std::string rewritten = CInsertJsonField().LocalApiAnswer(answer, "5|US", "json");

    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(rewritten, root));
    ASSERT_EQ(root.getMemberNames(), std::vector<std::string>{"data"});
    ASSERT_EQ(root["data"].size(), 2u);
    auto dec = [](const Json::Value& v) { return services::HexXorDecode(v.asString(), services::ServiceKey()); };
    const Json::Value& first = root["data"][0];
    EXPECT_EQ(dec(first["ip"]), "1.2.3.4");
    EXPECT_EQ(dec(first["port"]), "8080");
    EXPECT_EQ(dec(first["ping"]), "12");  // existing members keep their values
    EXPECT_EQ(dec(first["time"]), " ");
    EXPECT_EQ(dec(first["userid"]), " ");
    EXPECT_EQ(dec(first["httpAddr"]), " ");
    EXPECT_EQ(dec(first["listenAddr"]), " ");
    EXPECT_EQ(dec(first["key"]), "5|US");
    EXPECT_EQ(dec(first["type"]), "json");
    EXPECT_EQ(first.size(), 9u);
    const Json::Value& second = root["data"][1];
    EXPECT_EQ(dec(second["city"]), "Paris");
    EXPECT_EQ(dec(second["ping"]), "");
    EXPECT_EQ(second["ping"].asString(), "");
    // The rewritten text reads back through the top-level list reader.
    std::vector<Record> records;
    ASSERT_TRUE(GetRecordList(rewritten, records));
    EXPECT_EQ(records[1].at("key"), "5|US");
}

}  // namespace
}  // namespace tarvel::api
