// Pool ports made, served, thinned, saved and restored through the real model, the relay engine,
// the local API library and the simulated service's proxies, with curl as the local program.
#include <sys/stat.h>

#include "forwarding/saved_pools.h"
#include "integration/forwarding/forwarding_fixture.h"

using namespace tarvel::testing::fwd;

namespace {

// The stream operator throws on text that is not JSON, so an empty or cut answer from curl ends
// the test there instead of passing as a null value.
Json::Value Parse(const std::string& text) {
    Json::Value root;
    std::istringstream(text) >> root;
    return root;
}

}  // namespace

// The pool entries of /api/status, by listen port.
static std::map<int, Json::Value> PoolStatus(const std::string& apiPort) {
    // The time limit turns a hung API into a failed parse, and stderr is discarded so that curl's
    // complaints cannot mix with the JSON.
    const Json::Value status = Parse(tarvel::testing::RunCommand(
        "curl -s --max-time 20 'http://127.0.0.1:" + apiPort + "/api/status' 2>/dev/null"));
    std::map<int, Json::Value> pools;
    for (const auto& row : status["data"]) {
        // Rows without a pool object are skipped, so an empty map means no pool is listed even
        // while plain forwards still are. An answer without "data" also gives an empty map.
        if (row.isMember("pool")) pools[row["listenPort"].asInt()] = row;
    }
    return pools;
}

// Usable only where model_ is in scope, that is, in the fixture's tests. The single quotes stop
// the shell from splitting the command at each & of the query, so the query itself must not hold a
// raw single quote.
#define API(pathAndQuery) ("'http://127.0.0.1:" + model_->LocalApiPort() + (pathAndQuery) + "'")

// Binds three ports, then takes one pool over them through its whole life. The counts checked
// later rest on the exact traffic sent before them, so an extra request through the pool changes
// the expected numbers.
TEST_F(ForwardingWithSim, PoolOverBoundPortsSpreadsShowsItsMembersAndIsDeleted) {
    auto answer = CurlAsync("'" + ApiUrl("num=3&type=txt") + "'");
    const auto bound = Lines(PumpUntilReady(answer));
    ASSERT_EQ(bound.size(), 3u);
    std::string ports;
    // The comma goes before each port but the first: a block_ of 20000 gives "20000,20001,20002".
    for (int i = 0; i < 3; ++i) ports += (i ? "," : "") + std::to_string(block_ + i);

    // Refusals first: nothing is made by them.
    const struct {
        std::string query, status;
    } refused[] = {
        {"/api/pool/create?ports=" + ports + "&strategy=fastest", "400"},
        {"/api/pool/create?ports=" + ports + ",x&strategy=rr", "400"},
        {"/api/pool/create?ports=" + std::to_string(block_) + "," + std::to_string(block_ + 9) + "&strategy=rr", "409"},
        {"/api/pool/create?ports=" + std::to_string(block_) + "," + std::to_string(block_) + "&strategy=rr", "409"},
        {"/api/pool/delete?port=" + std::to_string(block_), "404"},
    };
    // In order, the rows are an unknown strategy, a port that is no number, a port not bound here,
    // the same port twice, and a delete aimed at a bound port that is no pool. Malformed input
    // expects 400, a conflict with the bound ports 409.
    for (const auto& r : refused)
        EXPECT_EQ(BodyAndStatus(Curl("-w '\\n%{http_code}' " + API(r.query), 20)).second, r.status) << r.query;
    EXPECT_TRUE(PoolStatus(model_->LocalApiPort()).empty());

    const auto [body, status] =
        BodyAndStatus(Curl("-w '\\n%{http_code}' " + API("/api/pool/create?ports=" + ports + "&strategy=rr"), 20));
    ASSERT_EQ(status, "200") << body;
    const Json::Value made = Parse(body);
    const std::string listen = "127.0.0.1:" + std::to_string(block_ + 3);  // the next free port of the range
    EXPECT_EQ(made["listenAddr"].asString(), listen);
    EXPECT_EQ(made["members"].asInt(), 3);
    EXPECT_EQ(made["strategy"].asString(), "rr");

    // Every client protocol goes through; round robin reaches every member.
    const std::string origin = "http://" + sim_->Origin() + "/";
    // Four schemes with two requests each make eight connections, since each curl run opens its
    // own. With socks5 curl resolves the host name itself, while socks5h and socks4a pass it on to
    // the proxy.
    for (const char* scheme : {"socks5h", "socks5", "socks4a", "http"}) {
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(Curl(std::string("-x ") + scheme + "://" + listen + " " + origin, 20), "tarvel-sim origin page\n")
                << scheme;
    }
    auto pools = PoolStatus(model_->LocalApiPort());
    // Checked before indexing, because operator[] on the map would insert a null row for an absent
    // port.
    ASSERT_EQ(pools.count(block_ + 3), 1u);
    const Json::Value& pool = pools[block_ + 3];
    EXPECT_EQ(pool["state"].asString(), "listening");
    EXPECT_EQ(pool["connections"].asInt(), 8);
    EXPECT_EQ(pool["pool"]["strategy"].asString(), "rr");
    ASSERT_EQ(pool["pool"]["members"].size(), 3u);
    const auto table = model_->SnapshotPortTable();
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        const Json::Value& m = pool["pool"]["members"][i];
        // Members are expected in the order the ports were given, so index i pairs with port
        // block_ + i of the model's table.
        const auto entry = Entry(table, std::to_string(block_ + int(i)));
        ASSERT_TRUE(entry);
        EXPECT_EQ(m["ip"].asString(), entry->bindIp);
        // The member's "country" is compared with the table entry's city field, so the two must
        // carry the same text.
        EXPECT_EQ(m["country"].asString(), entry->city);
        EXPECT_EQ(m["health"].asString(), "up");
        // Eight connections dealt in turn over three members fall as 3, 3 and 2, so the least used
        // member still has two.
        EXPECT_GE(m["connections"].asInt(), 2) << i;
        EXPECT_GT(m["bytesDown"].asInt(), 0) << i;
    }

    // Saved beside the forwards: 0600, credentials not in clear, read back as made.
    const std::string file = folder_.string() + "/" + forwarding::PoolsFileName(kUserId);
    // The word struct is needed because the function stat hides the type of the same name.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file, std::ios::binary);
    // The bytes are taken as they lie on disk, to be searched below for values that ReadPoolsFile
    // gives back in clear.
    const std::string raw((std::istreambuf_iterator<char>(in)), {});
    const auto read = forwarding::ReadPoolsFile(file);
    ASSERT_EQ(read.pools.size(), 1u);
    ASSERT_EQ(read.pools[0].members.size(), 3u);
    EXPECT_EQ(read.pools[0].listenPort, std::to_string(block_ + 3));
    EXPECT_EQ(read.pools[0].members[0].username, session_->ProxyUser());
    // Searching for an empty string finds it at position 0, so an empty password would fail the
    // search below for the wrong reason. This check tells the two cases apart.
    EXPECT_FALSE(read.pools[0].members[0].password.empty());
    EXPECT_EQ(raw.find(read.pools[0].members[0].password), std::string::npos);
    EXPECT_EQ(raw.find(read.pools[0].members[0].ip), std::string::npos);

    const auto deleted = BodyAndStatus(Curl("-w '\\n%{http_code}' " + API("/api/pool/delete?port=" + std::to_string(block_ + 3)), 20));
    EXPECT_EQ(deleted.second, "200") << deleted.first;
    EXPECT_TRUE(PoolStatus(model_->LocalApiPort()).empty());
    // With nothing listening curl prints nothing to stdout, so an empty result shows the port was
    // closed.
    EXPECT_EQ(Curl("-x socks5h://" + listen + " " + origin, 5), "");
    EXPECT_TRUE(forwarding::ReadPoolsFile(file).pools.empty());
    // The members stay bound.
    for (const auto& l : bound) ExpectRelayCarries(l);
}

// No ports are bound beforehand: the two new members take the first two ports of the block and the
// pool listens on the third.
TEST_F(ForwardingWithSim, PoolOfNewProxiesBindsThemUnderTheBindRulesFirst) {
    const int before = Remaining();
    auto answer = CurlAsync("-w '\\n%{http_code}' " + API("/api/pool/create?num=2&code=US&strategy=ha"));
    const auto [body, status] = BodyAndStatus(PumpUntilReady(answer));
    ASSERT_EQ(status, "200") << body;
    const Json::Value made = Parse(body);
    EXPECT_EQ(made["members"].asInt(), 2);
    EXPECT_EQ(made["strategy"].asString(), "ha");
    EXPECT_EQ(made["listenAddr"].asString(), "127.0.0.1:" + std::to_string(block_ + 2));
    // Only the two proxies are charged; the pool's own port costs nothing.
    EXPECT_EQ(Remaining(), before - 2);
    // The members are bound ports like any other, saved with their records.
    EXPECT_EQ(SavedRecords().size(), 2u);
    const std::string origin = "http://" + sim_->Origin() + "/";
    EXPECT_EQ(Curl("-x socks5h://" + made["listenAddr"].asString() + " " + origin, 20), "tarvel-sim origin page\n");
    const auto pools = PoolStatus(model_->LocalApiPort());
    ASSERT_EQ(pools.count(block_ + 2), 1u);
    EXPECT_EQ(pools.at(block_ + 2)["pool"]["members"].size(), 2u);

    // A request the bind rules refuse spends nothing and makes nothing.
    EXPECT_EQ(BodyAndStatus(Curl("-w '\\n%{http_code}' " + API("/api/pool/create?num=0&code=US"), 20)).second, "400");
    // The quote is sent as %27 because a raw one would close the shell quoting that API adds.
    EXPECT_EQ(BodyAndStatus(Curl("-w '\\n%{http_code}' " + API("/api/pool/create?num=2&code=U%27S"), 20)).second, "400");
    auto tooMany = CurlAsync("-w '\\n%{http_code}' " + API("/api/pool/create?num=50&code=US"));
    EXPECT_EQ(BodyAndStatus(PumpUntilReady(tooMany)).second, "503");
    // The same figure as after the pool was made, so the request for 50 was not partly bound and
    // charged either.
    EXPECT_EQ(Remaining(), before - 2);
    EXPECT_EQ(PoolStatus(model_->LocalApiPort()).size(), 1u);
}

// Releases the two members one at a time through the API, with no delete call, so the pool's end
// follows from its last member leaving.
TEST_F(ForwardingWithSim, ReleasingMembersThinsThePoolAndTheLastOneStopsIt) {
    auto answer = CurlAsync("'" + ApiUrl("num=2&type=txt") + "'");
    ASSERT_EQ(Lines(PumpUntilReady(answer)).size(), 2u);
    const std::string a = std::to_string(block_), b = std::to_string(block_ + 1);
    const auto made = BodyAndStatus(Curl("-w '\\n%{http_code}' " + API("/api/pool/create?ports=" + a + "," + b + "&strategy=dh"), 20));
    ASSERT_EQ(made.second, "200") << made.first;
    const int poolPort = block_ + 2;
    const std::string listen = "127.0.0.1:" + std::to_string(poolPort);
    // Read before the release, so the surviving member is compared with the address it held while
    // both were bound.
    const std::string keptIp = Entry(model_->SnapshotPortTable(), b)->bindIp;

    ASSERT_EQ(BodyAndStatus(Curl("-w '\\n%{http_code}' " + API("/api/release?port=" + a), 20)).second, "200");
    auto pools = PoolStatus(model_->LocalApiPort());
    ASSERT_EQ(pools.count(poolPort), 1u);
    ASSERT_EQ(pools[poolPort]["pool"]["members"].size(), 1u);
    // With the first port released, index 0 must now be the second one.
    EXPECT_EQ(pools[poolPort]["pool"]["members"][0]["ip"].asString(), keptIp);
    EXPECT_EQ(pools[poolPort]["pool"]["strategy"].asString(), "dh");
    const std::string origin = "http://" + sim_->Origin() + "/";
    EXPECT_EQ(Curl("-x socks5h://" + listen + " " + origin, 20), "tarvel-sim origin page\n");
    // The whole list is searched because other notices may stand before or after the awaited one.
    ASSERT_TRUE(Pump([this](int) {
        return std::any_of(notices_.begin(), notices_.end(), [](const std::string& n) { return n.find("left pool") != std::string::npos; });
    })) << "the member's leaving was not said";

    ASSERT_EQ(BodyAndStatus(Curl("-w '\\n%{http_code}' " + API("/api/release?port=" + b), 20)).second, "200");
    EXPECT_TRUE(PoolStatus(model_->LocalApiPort()).empty());
    EXPECT_EQ(Curl("-x socks5h://" + listen + " " + origin, 5), "");
    ASSERT_TRUE(Pump([this](int) {
        return std::any_of(notices_.begin(), notices_.end(), [](const std::string& n) { return n.find("stopped") != std::string::npos; });
    })) << "the pool's end was not said";
    EXPECT_TRUE(forwarding::ReadPoolsFile(folder_.string() + "/" + forwarding::PoolsFileName(kUserId)).pools.empty());
}

TEST_F(ForwardingWithSim, PoolsStartAgainAtSignInWithoutMembersNoLongerBound) {
    auto answer = CurlAsync("'" + ApiUrl("num=2&type=txt") + "'");
    ASSERT_EQ(Lines(PumpUntilReady(answer)).size(), 2u);
    const std::string a = std::to_string(block_), b = std::to_string(block_ + 1);
    ASSERT_EQ(BodyAndStatus(Curl("-w '\\n%{http_code}' " + API("/api/pool/create?ports=" + a + "," + b + "&strategy=rr"), 20)).second, "200");
    const int poolPort = block_ + 2;
    // A member whose proxy this account no longer has a port for: written into the file as an
    // older client or another account would have left it.
    const std::string file = folder_.string() + "/" + forwarding::PoolsFileName(kUserId);
    // This copy holds the running pool with its two members; a third is added to it and the result
    // is written back as the saved state.
    auto read = forwarding::ReadPoolsFile(file);
    ASSERT_EQ(read.pools.size(), 1u);
    // Nothing in this test binds the port nine above the block's start, and the address comes from
    // a range reserved for documentation, so no bound port can match this member.
    read.pools[0].members.push_back({std::to_string(block_ + 9), "198.51.100.77", "1080", "u", "p", "Nowhere"});
    ASSERT_TRUE(forwarding::WritePoolsFile(file, read.pools));
    // Gone as at the end of a run: the restore starts it again.
    ASSERT_TRUE(model_->Pools().Delete(std::to_string(poolPort)));
    // Deleting a pool also takes it out of the saved file, as the first test checks, so the list
    // is written once more for the restore to find.
    ASSERT_TRUE(forwarding::WritePoolsFile(file, read.pools));
    // With no pool running now, one listed after the sign-in can only come from the restore.
    ASSERT_TRUE(PoolStatus(model_->LocalApiPort()).empty());

    // Emptied so that the notices and the restore signal awaited below belong to this sign-in and
    // not to an earlier one.
    notices_.clear();
    seen_.clear();
    SignIn();
    ASSERT_TRUE(SeenOrPump(vocabulary::Number(core::MainNotify::kForwardsRestored)));
    auto pools = PoolStatus(model_->LocalApiPort());
    ASSERT_EQ(pools.count(poolPort), 1u);
    EXPECT_EQ(pools[poolPort]["state"].asString(), "listening");
    EXPECT_EQ(pools[poolPort]["pool"]["members"].size(), 2u);
    const std::string origin = "http://" + sim_->Origin() + "/";
    EXPECT_EQ(Curl("-x socks5h://127.0.0.1:" + std::to_string(poolPort) + " " + origin, 20), "tarvel-sim origin page\n");
    // Both texts must stand in one notice, which ties the dropping to this very member.
    ASSERT_TRUE(Pump([this](int) {
        return std::any_of(notices_.begin(), notices_.end(),
                           [](const std::string& n) { return n.find("198.51.100.77") != std::string::npos && n.find("dropped") != std::string::npos; });
    })) << "the dropped member was not said";
    // The file no longer names it.
    ASSERT_EQ(forwarding::ReadPoolsFile(file).pools.size(), 1u);
    // Three members were written and two are left, so the restore saved the thinned list and did
    // not only thin the running pool.
    EXPECT_EQ(forwarding::ReadPoolsFile(file).pools[0].members.size(), 2u);
}

TEST_F(ForwardingWithSim, DamagedPoolsFileIsKeptAsideAndReported) {
    const std::string file = folder_.string() + "/" + forwarding::PoolsFileName(kUserId);
    // Removes a leftover copy, so that the one read at the end was made by this sign-in. A missing
    // file is no error for remove.
    fs::remove(file + ".bad");
    {
        // The inner scope closes the stream, so the bytes are on disk before the sign-in reads
        // them.
        std::ofstream out(file, std::ios::binary);
        // The hex escape ends at the g, which is no hex digit, so the text begins with a single
        // byte of value 1.
        out << "\x01garbage that is no pool list";
    }
    notices_.clear();
    seen_.clear();
    SignIn();
    // The restore must report its end even when the pool list cannot be read.
    ASSERT_TRUE(SeenOrPump(vocabulary::Number(core::MainNotify::kForwardsRestored)));
    ASSERT_TRUE(Pump([this](int) {
        return std::any_of(notices_.begin(), notices_.end(),
                           [](const std::string& n) { return n.find("saved pools unreadable, kept as") != std::string::npos; });
    })) << "the damaged file was not reported";
    // The file must be moved and not copied; the bytes compared below show that nothing was lost
    // on the way.
    EXPECT_FALSE(fs::exists(file));
    std::ifstream kept(file + ".bad", std::ios::binary);
    const std::string held((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(held, "\x01garbage that is no pool list");
    EXPECT_TRUE(PoolStatus(model_->LocalApiPort()).empty());
}
