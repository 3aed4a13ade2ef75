// What binding the selected proxy from the bind menu comes to, before anything starts.
#include "core/bind_choice.h"

#include <gtest/gtest.h>

namespace tarvel::core {
namespace {

using forwarding::ForwardRecord;
using Kind = BindChoice::Kind;

const ForwardRecord kSelected = {{"id", "7"}, {"ip", "203.0.113.5"}, {"port", "1080"}};

ForwardRecord Saved(const char* id, const char* ip, const char* port, const char* listenAddr, const char* listenPort) {
    ForwardRecord record = {{"ip", ip}, {"port", port}, {"listenAddr", listenAddr}, {"listenPort", listenPort}};
    if (*id) record["id"] = id;
    return record;
}

TEST(BindChoice, EachSelectionAndPortComesToItsChoice) {
    struct Case {
        const char* what;
        ForwardRecord proxy;
        std::vector<ForwardRecord> saved;
        bool fromRow;
        std::optional<PortRowState> row;
        Kind kind;
        std::string where;
        uint16_t port;
        std::string boundTo;
        bool looks;  // whether the system's ports had to be looked at
    };
    const Case cases[] = {
        {"bound already, by id", kSelected, {Saved("7", "198.51.100.1", "9", "127.0.0.1", "30002")}, true,
         PortRowState{30000, true}, Kind::kAlreadyBound, "127.0.0.1:30002", 0, "", false},
        {"bound already, without ids by address and port", {{"ip", "203.0.113.5"}, {"port", "1080"}},
         {Saved("", "203.0.113.5", "1080", "0.0.0.0", "30004")}, false, std::nullopt, Kind::kAlreadyBound,
         "0.0.0.0:30004", 0, "", false},
        {"another id at the same address is another proxy", kSelected,
         {Saved("8", "203.0.113.5", "1080", "127.0.0.1", "30002")}, false, std::nullopt, Kind::kBind, "", 0, "",
         false},
        {"Connect", kSelected, {}, false, std::nullopt, Kind::kBind, "", 0, "", false},
        {"a free row", kSelected, {}, true, PortRowState{30003, true}, Kind::kBind, "", 30003, "", true},
        {"a row gone from the range", kSelected, {}, true, std::nullopt, Kind::kNoSuchRow, "", 0, "", true},
        {"a row forwarding to another proxy", kSelected, {Saved("9", "198.51.100.1", "9", "127.0.0.1", "30003")},
         true, PortRowState{30003, false}, Kind::kAskReplace, "", 30003, "198.51.100.1", true},
        {"a row held by a forward on another address", kSelected,
         {Saved("9", "198.51.100.1", "9", "192.168.1.5", "30003")}, true, PortRowState{30003, false},
         Kind::kPortInUse, "", 30003, "", true},
        {"a row held by another program", kSelected, {}, true, PortRowState{30003, false}, Kind::kPortInUse, "",
         30003, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool looked = false;
        const BindChoice choice = ChooseBind(c.proxy, c.saved, c.fromRow, [&] {
            looked = true;
            return c.row;
        });
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.where, c.where);
        EXPECT_EQ(choice.port, c.port);
        EXPECT_EQ(choice.boundTo, c.boundTo);
        EXPECT_EQ(looked, c.looks);
    }
}

TEST(BindChoice, TheCountryIsShownInTheLanguageOrElseInEnglish) {
    const ForwardRecord both = {{"country_name_en", "Japan"}, {"country_name_zh_cn", "日本"}};
    const ForwardRecord english = {{"country_name_en", "Peru"}};
    EXPECT_EQ(ProxyCountry(both, 1), "日本");
    EXPECT_EQ(ProxyCountry(both, 0), "Japan");
    EXPECT_EQ(ProxyCountry(english, 1), "Peru");
}

}  // namespace
}  // namespace tarvel::core
