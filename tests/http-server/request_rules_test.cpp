#include "request_rules.h"

#include <gtest/gtest.h>

using namespace tarvel::httpserver;

TEST(RequestRules, HostMustBeAnAddressOrLocalhost) {
    const std::vector<std::pair<std::optional<std::string_view>, bool>> cases = {
        {std::nullopt, true},          {"127.0.0.1", true},           {"127.0.0.1:21100", true},
        {"192.168.1.20:8080", true},   {"localhost", true},           {"LocalHost:21100", true},
        {"[::1]:21100", true},         {"[::1]", true},               {"", false},
        {"evil.example", false},       {"evil.example:21100", false}, {"127.0.0.1.nip.io", false},
        {"localhost.evil.example", false}, {"127.0.0.1:", false},     {"127.0.0.1:80x", false},
        {"[::1]x", false},             {"[zz]", false},               {"0x7f.1", false},
    };
    for (const auto& [host, allowed] : cases) EXPECT_EQ(HostAllowed(host), allowed) << (host ? *host : "(none)");
}

TEST(RequestRules, OnlyUserStartedBrowserRequestsPass) {
    EXPECT_TRUE(FetchSiteAllowed(std::nullopt));
    EXPECT_TRUE(FetchSiteAllowed("none"));
    EXPECT_TRUE(FetchSiteAllowed(" None "));
    for (std::string_view site : {"cross-site", "same-site", "same-origin", ""}) EXPECT_FALSE(FetchSiteAllowed(site)) << site;
}

TEST(RequestRules, PeersAndTheLanSetting) {
    const std::vector<uint32_t> own = {0xC0A80114 /* 192.168.1.20 */};
    EXPECT_TRUE(PeerIsLocal(0x7F000001, own));
    EXPECT_TRUE(PeerIsLocal(0x7F000102, own));
    EXPECT_TRUE(PeerIsLocal(0xC0A80114, own));
    EXPECT_FALSE(PeerIsLocal(0xC0A80115, own));
    EXPECT_FALSE(PeerIsLocal(0x0A000001, {}));

    const std::vector<std::pair<std::string_view, bool>> ini = {
        {"", false},
        {"[LocalApi]\nallow_lan=1\n", true},
        {"[localapi]\r\n ALLOW_LAN = 1 \r\n", true},
        {"[LocalApi]\nallow_lan=0\n", false},
        {"[LocalApi]\nallow_lan=yes\n", false},
        {"[Other]\nallow_lan=1\n[LocalApi]\n", false},
        {"[LOGIN]\nH=5\n[LocalApi]\n;allow_lan=1\nallow_lan=1", true},
    };
    for (const auto& [text, allowed] : ini) EXPECT_EQ(AllowLanSetting(text), allowed) << text;
}

TEST(RequestRules, ListQueryFillsTheSevenArgumentsAndKey) {
    int status = 0;
    std::string reason;
    auto r = ParseListTarget("/api/get_ip_list?type=txt&num=3&code=US&ip=13.158.%2A&zip=&city=New+York&num=9",
                             &status, &reason);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->args, (std::array<std::string, 7>{"3", "", "US", "", "New York", "13.158.*", "txt"}));
    EXPECT_EQ(r->Key(), "3|US|city=New York|13.158.*|txt");

    struct Bad {
        std::string_view target;
        int status;
    };
    for (const Bad& bad : {Bad{"/api/get_ip_list", 400}, Bad{"/api/get_ip_list?num=0", 400},
                           Bad{"/api/get_ip_list?num=201", 400}, Bad{"/api/get_ip_list?num=-1", 400},
                           Bad{"/api/get_ip_list?num=3x", 400}, Bad{"/api/get_ip_list?num=", 400},
                           Bad{"/api/get_ip_list?num=0005", 400}, Bad{"/", 404}, Bad{"/api/get_ip_listx?num=1", 404},
                           Bad{"/API/get_ip_list?num=1", 404}}) {
        status = 0;
        EXPECT_FALSE(ParseListTarget(bad.target, &status, &reason)) << bad.target;
        EXPECT_EQ(status, bad.status) << bad.target;
    }
    EXPECT_EQ(ParseListTarget("/api/get_ip_list?num=200", &status, &reason)->args[0], "200");
    EXPECT_EQ(ParseListTarget("/api/get_ip_list?num=007", &status, &reason)->args[0], "7");
    EXPECT_EQ(ErrorJson(400, "say \"hi\"\n"), R"({"code":400,"msg":"say \"hi\""})");
}

TEST(RequestRules, PagesNamedByOriginOrRefererAreRefused) {
    const std::vector<std::string> own = {"127.0.0.1:21100", "192.168.1.20:21100"};
    using O = std::optional<std::string_view>;
    struct Case {
        O origin, referer;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, true},
        {"http://shop.example", std::nullopt, false},
        {"null", std::nullopt, false},
        {"http://127.0.0.1:21100", std::nullopt, false},  // any Origin: a script sent it
        {std::nullopt, "http://127.0.0.1:21100/api/get_ip_list?num=1", true},
        {std::nullopt, "http://192.168.1.20:21100/", true},
        {std::nullopt, "HTTP://127.0.0.1:21100", true},
        {std::nullopt, "http://127.0.0.1:21101/", false},
        {std::nullopt, "http://127.0.0.1/", false},
        {std::nullopt, "http://shop.example/cart?x=127.0.0.1:21100", false},
        {std::nullopt, "http://127.0.0.1:21100@shop.example/", false},
        {std::nullopt, "not a url", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PageOriginAllowed(c.origin, c.referer, own), c.allowed)
            << (c.origin ? *c.origin : "-") << " " << (c.referer ? *c.referer : "-");
    }
}

TEST(RequestRules, ControlBytesInAnyParameterAreABadRequest) {
    for (std::string_view target : {"/api/get_ip_list?num=1&code=U%00S", "/api/get_ip_list?num=1%00",
                                    "/api/get_ip_list?num=1&type=txt%0A", "/api/get_ip_list?num=1&city=a%7Fb",
                                    "/api/get_ip_list?num=1&zip=%1b"}) {
        int status = 0;
        std::string reason;
        EXPECT_FALSE(ParseListTarget(target, &status, &reason)) << target;
        EXPECT_EQ(status, 400) << target;
        EXPECT_NE(reason.find("control"), std::string::npos) << reason;
    }
    int status = 0;
    std::string reason;
    // Other parameters are ignored, whatever they hold; a tab-free city with spaces passes.
    EXPECT_TRUE(ParseListTarget("/api/get_ip_list?num=1&other=%00&city=New%20York", &status, &reason));
}
