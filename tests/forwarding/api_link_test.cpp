/*
 * Checks two pure functions with tables of cases: the link built for the local API from the picked
 * filters, and the limit put on a typed number of addresses. Each row is independent of the
 * others.
 */
#include "forwarding/api_link.h"

#include <gtest/gtest.h>

using namespace tarvel::forwarding;

TEST(BuildApiLink, AddsRegionFiltersOnlyInOrderOfPicking) {
    const std::string base = "http://192.168.1.20:21100/api/get_ip_list?";
    struct Case {
        ApiLinkInputs in;
        std::string expected;
    };
    // Starts from a host and the number 5 with the other fields empty, so a row names just what it
    // changes.
    auto with = [](auto change) {
        ApiLinkInputs in{"192.168.1.20:21100", "5", "", "", "", "", "", "", "", ""};
        change(in);
        return in;
    };
    // A filter needs the one above it: a state without a country is dropped, and so is a city
    // without a state. A country shown without a code adds nothing, while type depends on no other
    // filter.
    const std::vector<Case> cases = {
        {with([](ApiLinkInputs&) {}), base + "num=5&ip="},
        {with([](ApiLinkInputs& i) { i.type = "txt"; i.stateShown = "Texas"; i.stateValue = "TX"; }),
         base + "num=5&ip=&type=txt"},
        {with([](ApiLinkInputs& i) { i.countryShown = "United States"; i.countryCode = "US"; i.ip = "13.158.x.x"; }),
         base + "num=5&ip=13.158.x.x&code=US"},
        {with([](ApiLinkInputs& i) { i.countryShown = "United States"; i.countryCode = ""; }), base + "num=5&ip="},
        {with([](ApiLinkInputs& i) {
             i.countryShown = "US"; i.countryCode = "US"; i.cityShown = "Austin"; i.cityValue = "Austin";
         }),
         base + "num=5&ip=&code=US"},
        {with([](ApiLinkInputs& i) {
             i.countryShown = "US"; i.countryCode = "US"; i.stateShown = "Texas"; i.stateValue = "TX";
             i.cityShown = "Austin"; i.cityValue = "Austin"; i.type = "json";
         }),
         base + "num=5&ip=&code=US&state=TX&city=Austin&type=json"},
        {with([](ApiLinkInputs& i) { i.host = "192.168.1.20:"; }), "http://192.168.1.20:/api/get_ip_list?num=5&ip="},
    };
    for (const auto& c : cases) EXPECT_EQ(BuildApiLink(c.in), c.expected);
}

TEST(ClampApiNumber, LimitsToRemainingAndTwoHundred) {
    struct Case {
        std::string text;
        int remaining;
        std::optional<std::string> expected;
    };
    // No value means the text may stand. Otherwise the smaller of remaining and 200 replaces it:
    // 250 with 220 left gives 200, and 80 with 50 left gives 50. Leading digits count, so 12abc is
    // read as 12, and a number too large for an int is still limited.
    const std::vector<Case> cases = {
        {"500", 1000, "200"}, {"50", 30, "30"},   {"80", 50, "50"},      {"300", 500, "200"},
        {"1", 0, "0"},        {"10", 100, std::nullopt}, {"200", 200, std::nullopt}, {"", 5, std::nullopt},
        {"abc", 5, std::nullopt}, {"12abc", 5, "5"}, {"999999999999", 7, "7"}, {"250", 220, "200"},
    };
    for (const auto& c : cases) EXPECT_EQ(ClampApiNumber(c.text, c.remaining), c.expected) << c.text << " " << c.remaining;
}
