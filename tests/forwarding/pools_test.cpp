// The pools' texts and file without an engine: the engine's state text, the port list of the local
// API, the records of the pools file and the file itself.
#include "forwarding/pools.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "forwarding/saved_pools.h"
#include "support/temp_folder.h"

namespace tarvel::forwarding {
namespace {

// Fields are split by tabs: the head gives strategy, open, connections and refused, and in a
// member line the fourth field is up, the eighth bytesDown, the ninth failures and the tenth
// latencyMs. A member line that does not parse, like the third one here, is dropped without
// failing the rest, so two members remain.
TEST(PoolState, ReadsTheHeadAndEveryMemberAndRefusesWhatIsNotAPool) {
    const auto state = ParsePoolState(
        "pool\tdh\t3\t120\t4\n"
        "0\t203.0.113.7\t1080\t1\t2\t70\t1000\t90000\t0\t35\n"
        "1\t203.0.113.8\t1081\t0\t1\t50\t500\t40000\t2\t-1\n"
        "2\tbroken line\n");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->strategy, "dh");
    EXPECT_EQ(state->open, 3u);
    EXPECT_EQ(state->connections, 120u);
    EXPECT_EQ(state->refused, 4u);
    ASSERT_EQ(state->members.size(), 2u);
    EXPECT_EQ(state->members[0].host, "203.0.113.7");
    EXPECT_TRUE(state->members[0].up);
    EXPECT_EQ(state->members[0].bytesDown, 90000u);
    EXPECT_EQ(state->members[0].latencyMs, 35);
    EXPECT_FALSE(state->members[1].up);
    EXPECT_EQ(state->members[1].failures, 2u);
    // A latency of -1 is kept as it is here; PoolStatusEntry later turns it into a JSON null.
    EXPECT_EQ(state->members[1].latencyMs, -1);

    // A bad head refuses the whole text: nothing at all, an empty line, another first word, a
    // count that is not a number, and a head one field short.
    for (const char* text : {"", "\n", "relay\trr\t0\t0\t0\n", "pool\trr\tx\t0\t0\n", "pool\trr\t0\t0\n"})
        EXPECT_FALSE(ParsePoolState(text)) << text;
}

// One bad item refuses the whole list instead of being skipped. A port is 1 to 65535 without a
// leading zero, and the empty text is refused rather than read as an empty list.
TEST(PoolPortList, TakesPortNumbersWithPlainOrEncodedCommasOnly) {
    const struct {
        const char* text;
        std::optional<std::vector<std::string>> ports;
    } cases[] = {
        {"30000", std::vector<std::string>{"30000"}},
        {"30000,30001,30002", std::vector<std::string>{"30000", "30001", "30002"}},
        {"30000%2C30001%2c30002", std::vector<std::string>{"30000", "30001", "30002"}},
        {"", std::nullopt},
        {"30000,", std::nullopt},
        {"30000,,30001", std::nullopt},
        {"030000", std::nullopt},
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"30000;rm", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParsePortList(c.text), c.ports) << c.text;
}

// Fills the caller's vector with both pools and returns a copy of the first. The tab in the first
// password is a character that JSON has to escape, which the status test relies on.
Pool TwoPools(std::vector<Pool>& pools) {
    pools = {{"127.0.0.1", "30010", "ha",
              {{"30000", "203.0.113.7", "1080", "user", "pa\tss", "Japan"}, {"30001", "203.0.113.8", "1081", "user", "p2", "US"}}},
             {"127.0.0.1", "30011", "dh", {{"30002", "203.0.113.9", "1082", "user", "p3", "France"}}}};
    return pools.front();
}

TEST(PoolsFile, RoundTripsEncipheredAt0600AndNoPoolsRemovesIt) {
    tarvel::testing::CTempFolder folder;
    const std::string path = folder.File(PoolsFileName("10086"));
    EXPECT_EQ(PoolsFileName("10086").rfind("pools", 0), 0u);
    // Behind their prefixes, "pools" with five characters and "data" with four, both names of one
    // user id are the same.
    EXPECT_EQ(PoolsFileName("10086").substr(5), ForwardsFileName("10086").substr(4));

    std::vector<Pool> pools;
    TwoPools(pools);
    ASSERT_TRUE(WritePoolsFile(path, pools));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode, leaving the permissions: the owner alone may
    // read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), {});
    // The raw bytes are searched, not the parsed list, so a value stored in plain text would be
    // found even if reading works.
    for (const char* secret : {"pa\tss", "p2", "203.0.113.7", "user"}) EXPECT_EQ(raw.find(secret), std::string::npos) << secret;

    const PoolsRead read = ReadPoolsFile(path);
    EXPECT_FALSE(read.damaged);
    ASSERT_EQ(read.pools.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(read.pools[i].Listen(), pools[i].Listen());
        EXPECT_EQ(read.pools[i].strategy, pools[i].strategy);
        ASSERT_EQ(read.pools[i].members.size(), pools[i].members.size());
        for (size_t m = 0; m < pools[i].members.size(); ++m) {
            const PoolMember &a = read.pools[i].members[m], &b = pools[i].members[m];
            // The tuples hold references, so all six fields are compared in one expectation
            // without copying a member.
            EXPECT_EQ(std::tie(a.memberPort, a.ip, a.port, a.username, a.password, a.country),
                      std::tie(b.memberPort, b.ip, b.port, b.username, b.password, b.country));
        }
    }

    // Writing an empty list counts as a success and removes the file; reading the absent file
    // afterwards gives no pools and no damage.
    ASSERT_TRUE(WritePoolsFile(path, {}));
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    const PoolsRead none = ReadPoolsFile(path);
    EXPECT_FALSE(none.damaged);
    EXPECT_TRUE(none.pools.empty());
}

TEST(PoolsFile, ADamagedFileIsKeptAsideUntouched) {
    tarvel::testing::CTempFolder folder;
    const std::string path = folder.File(PoolsFileName("10086"));
    {
        std::ofstream out(path, std::ios::binary);
        out << "not a pool list";
    }
    const PoolsRead read = ReadPoolsFile(path);
    EXPECT_TRUE(read.damaged);
    // The damaged bytes end up under the path plus ".bad", and the caller gets an empty list
    // together with the name they were kept under.
    ASSERT_TRUE(read.keptAside);
    EXPECT_EQ(read.keptAs, path + ".bad");
    EXPECT_TRUE(read.pools.empty());
    std::ifstream kept(path + ".bad", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "not a pool list");
}

TEST(PoolsText, StatusAndTableShowEveryMemberInOrder) {
    std::vector<Pool> pools;
    // The call fills pools while live takes its copy of the first pool, so pools[0] below
    // describes the same pool.
    LivePool live{TwoPools(pools), true, {}};
    live.engine = *ParsePoolState(
        "pool\tha\t1\t9\t0\n"
        "0\t203.0.113.7\t1080\t1\t1\t6\t10\t2048\t0\t-1\n"
        "1\t203.0.113.8\t1081\t0\t0\t3\t5\t1024\t2\t80\n");
    // The entry joins two sources: country comes from the pool's own members, while health,
    // counters and latency come from the engine's text.
    const Json::Value entry = PoolStatusEntry(live);
    EXPECT_EQ(entry["listenPort"].asInt(), 30010);
    EXPECT_EQ(entry["state"].asString(), "listening");
    EXPECT_EQ(entry["connections"].asInt(), 9);
    EXPECT_EQ(entry["pool"]["strategy"].asString(), "ha");
    ASSERT_EQ(entry["pool"]["members"].size(), 2u);
    EXPECT_EQ(entry["pool"]["members"][0]["ip"].asString(), "203.0.113.7");
    EXPECT_EQ(entry["pool"]["members"][0]["country"].asString(), "Japan");
    EXPECT_EQ(entry["pool"]["members"][0]["health"].asString(), "up");
    EXPECT_EQ(entry["pool"]["members"][0]["bytesDown"].asInt(), 2048);
    EXPECT_TRUE(entry["pool"]["members"][0]["latencyMs"].isNull());
    EXPECT_EQ(entry["pool"]["members"][1]["health"].asString(), "down");
    EXPECT_EQ(entry["pool"]["members"][1]["latencyMs"].asInt(), 80);
    // A password never reaches the status.
    EXPECT_EQ(Json::writeString(Json::StreamWriterBuilder(), entry).find("pa\\tss"), std::string::npos);

    const std::string table = PoolsTable({live});
    EXPECT_NE(table.find("127.0.0.1:30010"), std::string::npos) << table;
    // If the first address were missing, find would return npos, the largest value, and this
    // comparison would fail too.
    EXPECT_LT(table.find("203.0.113.7"), table.find("203.0.113.8")) << table;
    EXPECT_NE(table.find("down"), std::string::npos) << table;
    EXPECT_EQ(table.find("pa\tss"), std::string::npos);
    EXPECT_EQ(PoolsTable({}), "");

    Json::Value made;
    ASSERT_TRUE(Json::Reader().parse(PoolCreatedJson(pools[0]), made));
    EXPECT_EQ(made["listenAddr"].asString(), "127.0.0.1:30010");
    // Here members is a count, not the array that the status entry holds.
    EXPECT_EQ(made["members"].asInt(), 2);
    EXPECT_EQ(made["strategy"].asString(), "ha");
}

}  // namespace
}  // namespace tarvel::forwarding
