// The region pickers' cascade and the parameters built from what was picked and typed.
#include <gtest/gtest.h>

#include "core/region_cascade.h"
#include "core/service_params.h"

namespace tarvel::core {
namespace {

const RegionRecord kTexasAustin{"", "US", "United States", "", "Texas", "Austin"};

struct SearchCase {
    const char* what;
    RegionLevel level;
    const char* text;
    RegionSearch search;  // the filter and the boxes to empty
    RegionPick left;      // the picks after it
};

// Starting from country, state and city picked: what each changed search box filters by and
// what it forgets.
TEST(RegionCascade, ASearchFiltersItsLevelAndEmptyingItForgetsThePicksBelow) {
    const SearchCase cases[] = {
        {"country typed", RegionLevel::kCountry, "Uni", {RequestKind::kSearchCountries, "Uni", "", "", false, false},
         {"US", "United States", "Texas", "Austin"}},
        {"country emptied", RegionLevel::kCountry, "", {RequestKind::kSearchCountries, "", "", "", true, true},
         {"", "", "", ""}},
        {"state typed", RegionLevel::kState, "Te",
         {RequestKind::kSearchStates, "United States", "Te", "", false, false},
         {"US", "United States", "Texas", "Austin"}},
        {"state emptied", RegionLevel::kState, "", {RequestKind::kSearchStates, "United States", "", "", false, true},
         {"US", "United States", "", ""}},
        {"city typed", RegionLevel::kCity, "Au",
         {RequestKind::kSearchCities, "United States", "Texas", "Au", false, false},
         {"US", "United States", "Texas", "Austin"}},
        {"city emptied", RegionLevel::kCity, "", {RequestKind::kSearchCities, "United States", "Texas", "", false, false},
         {"US", "United States", "Texas", ""}},
    };
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.what);
        CRegionCascade cascade;
        cascade.Pick(RegionLevel::kCity, kTexasAustin);
        const RegionSearch search = cascade.OnSearchChanged(c.level, c.text, "United States", "Texas");
        EXPECT_EQ(search.kind, c.search.kind);
        EXPECT_EQ(search.country, c.search.country);
        EXPECT_EQ(search.state, c.search.state);
        EXPECT_EQ(search.city, c.search.city);
        EXPECT_EQ(search.clearState, c.search.clearState);
        EXPECT_EQ(search.clearCity, c.search.clearCity);
        const RegionPick& left = cascade.Picked();
        EXPECT_EQ(left.countryCode, c.left.countryCode);
        EXPECT_EQ(left.country, c.left.country);
        EXPECT_EQ(left.state, c.left.state);
        EXPECT_EQ(left.city, c.left.city);
    }
}

// A pick takes its level and the levels above it from the row, and drops the levels below.
TEST(RegionCascade, APickTakesItsLevelAndThoseAbove) {
    CRegionCascade cascade;
    cascade.Pick(RegionLevel::kCity, kTexasAustin);
    cascade.Pick(RegionLevel::kCountry, {"", "JP", "Japan", "", "Tokyo", "Chiyoda"});
    EXPECT_EQ(cascade.Picked().countryCode, "JP");
    EXPECT_EQ(cascade.Picked().country, "Japan");
    EXPECT_EQ(cascade.Picked().state, "");
    EXPECT_EQ(cascade.Picked().city, "");
    cascade.Pick(RegionLevel::kState, kTexasAustin);
    EXPECT_EQ(cascade.Picked().state, "Texas");
    EXPECT_EQ(cascade.Picked().city, "");
}

TEST(ServiceParams, TheProxyListAsksForThePickedCountryAndTheTypedAddress) {
    const ParamMap expected = {
        {"status", "1"}, {"country_code", "US"}, {"product_type", "25"}, {"size", "0"}, {"ip", "203.0.113"}};
    EXPECT_EQ(DatacenterListParams("US", "203.0.113"), expected);
}

// The link goes to the account's base when it has one, else to the local API; with neither a
// base nor a routed adapter there is no link. The shown texts and the picks both reach it: a
// state typed but not picked is shown and not sent.
TEST(ServiceParams, TheExtractionLinkTakesItsHostAndEveryPick) {
    EXPECT_EQ(ApiLinkHost("base.example:8080", "192.168.1.5:21100", ""), "base.example:8080");
    EXPECT_EQ(ApiLinkHost("", "192.168.1.5:21100", "192.168.1.5"), "192.168.1.5:21100");
    EXPECT_EQ(ApiLinkHost("", "192.168.1.5:21100", ""), std::nullopt);
    // A base taken while no adapter had an address names no host: never "http://:21100".
    EXPECT_EQ(ApiLinkHost(":21100", ":21100", ""), std::nullopt);
    EXPECT_EQ(ApiLinkHost(":21100", "192.168.1.5:21100", "192.168.1.5"), "192.168.1.5:21100");

    struct Case {
        const char* what;
        RegionLevel picked;
        LinkTexts texts;
        const char* link;
    };
    const Case cases[] = {
        {"country picked, a state typed", RegionLevel::kCountry,
         {"5", "203.0.113.9", "United States", "Tex", "", "txt"},
         "http://192.168.1.5:21100/api/get_ip_list?num=5&ip=203.0.113.9&code=US&type=txt"},
        {"city picked", RegionLevel::kCity, {"1", "", "United States", "Texas", "Austin", ""},
         "http://192.168.1.5:21100/api/get_ip_list?num=1&ip=&code=US&state=Texas&city=Austin"},
        {"city picked, its box emptied since", RegionLevel::kCity, {"1", "", "United States", "Texas", "", "json"},
         "http://192.168.1.5:21100/api/get_ip_list?num=1&ip=&code=US&state=Texas&type=json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRegionCascade cascade;
        cascade.Pick(c.picked, kTexasAustin);
        EXPECT_EQ(forwarding::BuildApiLink(ApiLinkInputsFor("192.168.1.5:21100", c.texts, cascade.Picked())), c.link);
    }
}

}  // namespace
}  // namespace tarvel::core
