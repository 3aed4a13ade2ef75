/*
 * Drives a real CModel through its public calls and checks what its two views are told, what its
 * response store holds, and which ports it chooses. Most cases build the model with MakeModel,
 * which attaches one recording view as both main and login view, then start an operation and wait
 * until the expected number of events has arrived. Failures are real ones on the loopback address:
 * TARVEL_API_HOST points at a free port or at a listener that hangs up. That variable belongs to
 * the whole process, so the tests that set it clear it again. Models are let go through
 * ReleaseAndWait, because their threads record into a view that belongs to the fixture.
 */
#include "core/model.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "model_support.h"
#include "support/env_override.h"
#include "support/sockets.h"
#include "platform/port_tables.h"
#include "services/ciphers.h"
#include "services/ini_file.h"

namespace tarvel::core {
namespace {

using testing::CModelFolders;
using testing::CRecordingView;
using testing::ReleaseAndWait;

// A loopback socket of the given type bound to port (0: any); -1 when the port is taken.
int BindLoopback(int type, uint16_t port) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // A stream socket must listen before CClosingListener can accept on it; a datagram socket has
    // no such state and is held by the bind alone.
    if (type == SOCK_STREAM) ::listen(fd, 16);
    return fd;
}

// Asks the kernel which port the socket really has, so a socket bound to port 0 yields the number
// it was given. The value comes back in network byte order, hence ntohs.
uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Accepts connections and closes them at once, counting them: a peer that fails every exchange.
class CClosingListener {
public:
    CClosingListener() : fd_(BindLoopback(SOCK_STREAM, 0)), thread_([this] { Run(); }) {}
    ~CClosingListener() {
        // The order matters: the flag ends the loop, the join waits for it, and then the
        // descriptor is closed. Closing first would let Run poll a descriptor number that may
        // already belong to another socket.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t Port() const { return PortOf(fd_); }
    int Accepted() const { return accepted_.load(); }

private:
    void Run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit makes the loop look at stop_ again even when nobody connects; with
            // an endless poll the destructor's join could hang.
            if (::poll(&p, 1, 20) > 0) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c >= 0) {
                    ++accepted_;
                    ::close(c);
                }
            }
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    // Declared last because members are initialised in declaration order: the thread starts
    // running at once and uses fd_, stop_ and accepted_, which must exist by then.
    std::thread thread_;
};

class ModelTest : public ::testing::Test {
protected:
    // libcurl's global setup runs once for the suite, before a model thread can use curl, since it
    // is not safe in every build to run it beside other threads.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    // Clears a CA file setting inherited from the caller's environment, so each test starts
    // without one.
    void SetUp() override { ::unsetenv("TARVEL_CA_FILE"); }

    std::shared_ptr<CModel> MakeModel(ModelOptions options = {}) {
        auto model = CModel::Create("tarvel", std::move(options));
        model->Start();
        model->SetVersion("1.0.0.5");
        // The view learns its model before it is registered: Record copies the stored answers only
        // when it has a model, so an event arriving earlier would carry an empty map. It keeps a
        // plain pointer, which does not hold up ReleaseAndWait.
        view_.Attach(model.get());
        model->SetMainView(&view_);
        model->SetLoginView(&view_);
        return model;
    }

    // The folders' constructor sets the program folder, the state folder and the local IP, so they
    // are in place before a test body makes a model.
    CModelFolders folders_;
    CRecordingView view_;
};

TEST_F(ModelTest, GetValueReadsStoredAnswerInEveryMode) {
    auto model = MakeModel();
    const std::string answer = R"({"code":200,"msg":"fine","data":{"email":"5150585A75504D54584559501B565A58"}})";
    model->StoreResponse(RequestKind::kLogin, answer);
    model->StoreResponse(RequestKind::kVersionCheck, "not json");
    // A top field is not searched for inside data, so email is empty there and found with
    // kDataField, which also returns it in readable form. Text that is not JSON has no fields but
    // comes back whole. A kind without an answer, a missing field and mode 3 give empty text.
    struct Case {
        RequestKind kind;
        ValueMode mode;
        const char* key;
        std::string expected;
    } cases[] = {
        {RequestKind::kLogin, ValueMode::kTopField, "code", "200"},
        {RequestKind::kLogin, ValueMode::kTopField, "msg", "fine"},
        {RequestKind::kLogin, ValueMode::kTopField, "email", ""},
        {RequestKind::kLogin, ValueMode::kDataField, "email", "demo@example.com"},
        {RequestKind::kLogin, ValueMode::kDataField, "missing", ""},
        {RequestKind::kLogin, ValueMode::kWholeText, "ignored", answer},
        {RequestKind::kLogin, static_cast<ValueMode>(3), "code", ""},
        {RequestKind::kVersionCheck, ValueMode::kTopField, "code", ""},
        {RequestKind::kVersionCheck, ValueMode::kWholeText, "", "not json"},
        {RequestKind::kExtract, ValueMode::kWholeText, "", ""},
        {RequestKind::kExtract, ValueMode::kTopField, "code", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(model->GetValue(c.kind, c.mode, c.key), c.expected) << vocabulary::Number(c.kind) << "/" << vocabulary::Number(c.mode) << "/" << c.key;
    }
    // A second answer of the same kind replaces the first, and a code sent as a string reads like
    // one sent as a number: "156" here, 200 as "200" above.
    model->StoreResponse(RequestKind::kLogin, R"({"code":"156"})");
    EXPECT_EQ(model->GetValue(RequestKind::kLogin, ValueMode::kTopField, "code"), "156");
    ASSERT_TRUE(ReleaseAndWait(model));
}

// The choice is the first port from the start upwards that is in neither table. With TCP 80, 21100
// and 21101 and UDP 21102 taken, it is 21103; 21099 lies below the start and changes nothing.
TEST(LocalApiPort, LowestPortFreeInBothTables) {
    struct Case {
        std::vector<uint16_t> tcp, udp;
        uint16_t expected;
        uint16_t from = kLocalApiFirstPort;  // above a port found taken at the listen
    } cases[] = {
        {{}, {}, 21100},
        {{21100}, {}, 21101},
        {{}, {21100}, 21101},
        {{80, 21100, 21101}, {21102}, 21103},
        {{21099, 21101}, {}, 21100},
        {{}, {}, 21101, 21101},
        {{21102}, {21103}, 21104, 21102},
    };
    for (const Case& c : cases) EXPECT_EQ(ChooseLocalApiPort(c.tcp, c.udp, c.from), c.expected);
    std::vector<uint16_t> all;
    // The counter is wider than a port: a uint16_t would wrap from 65535 to 0 and the loop would
    // not end.
    for (uint32_t p = 21100; p <= 65535; ++p) all.push_back(static_cast<uint16_t>(p));
    EXPECT_EQ(ChooseLocalApiPort(all, {}), 0);
    all.pop_back();  // 65535 itself is never offered
    EXPECT_EQ(ChooseLocalApiPort(all, {}), 0);
}

TEST_F(ModelTest, LocalApiPortSkipsPortsHeldOnTheMachine) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int fd = -1;
        uint16_t held = 0;
        // Another process may take the port between the choice and the bind, so the choice is
        // repeated, up to 20 times, until the bind succeeds.
        for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
            held = ChooseLocalApiPort(platform::TcpLocalPorts(), platform::UdpLocalPorts());
            ASSERT_NE(held, 0);
            fd = BindLoopback(type, held);
        }
        ASSERT_GE(fd, 0);
        auto model = MakeModel();
        // Compared with "greater than" and not with held + 1, since the ports just above may be in
        // use on this machine as well.
        EXPECT_GT(std::stoi(model->LocalApiPort()), held) << (type == SOCK_STREAM ? "tcp" : "udp");
        EXPECT_EQ(model->LocalApiAddress(), "127.0.0.1:" + model->LocalApiPort());
        ::close(fd);
        ASSERT_TRUE(ReleaseAndWait(model));
    }
}

TEST_F(ModelTest, StoredPortCountIsTakenOnlyWithinBounds) {
    // Both ends of the range 1500 to 30000 are accepted. The value 1501 shows that the stored
    // number is really read, as 1500 is also the result for values out of range, such as 30001 or
    // -4.
    const std::pair<int, int> cases[] = {{0, 1500}, {1500, 1500}, {1501, 1501}, {30000, 30000}, {30001, 1500}, {-4, 1500}};
    for (const auto& [stored, expected] : cases) {
        // Written before the model is made; the previous model is gone by then, so each pass tests
        // one stored value.
        services::CIniFile(true, folders_.ProgramFolder() + "config.dat").WriteInt("PortNumber", "n", stored);
        auto model = MakeModel();
        EXPECT_EQ(model->PortCount(), expected) << stored;
        EXPECT_EQ(model->FirstPort(), 30000);
        ASSERT_TRUE(ReleaseAndWait(model));
    }
}

// With the service out of reach every operation sends its failure code and keeps the answers it
// stored before; only the local API list stores (and hands on) the failure text.
TEST_F(ModelTest, TransportFailuresNotifyFailureAndStoreNothing) {
    ::setenv("TARVEL_API_HOST", ("127.0.0.1:" + std::to_string(testing::FreeLoopbackPort())).c_str(), 1);
    auto model = MakeModel();
    // An earlier answer in each of these kinds makes an overwrite visible: with empty slots, a
    // failure that stored nothing would look the same as one that cleared the slot.
    const std::string previous = R"({"code":200,"msg":"earlier"})";
    for (int kind : {0, 1, 2, 3, 13, 19, 24, 26}) model->StoreResponse(static_cast<RequestKind>(kind), previous);

    struct Case {
        const char* name;
        std::function<void()> start;
        std::vector<int> codes;
    } cases[] = {
        {"login", [&] { model->Login({{"email", "a@b.c"}, {"password", "pw"}, {"type", "1"}}, {{"bPass", "1"}}); }, {1}},
        {"account", [&] { model->Request(RequestKind::kAccountInfo); }, {30}},
        {"datacenter", [&] { model->Request(RequestKind::kDatacenterList, {{"status", "1"}}); }, {32}},
        {"whitelist", [&] { model->Request(RequestKind::kWhitelistList, {{"status", "1"}}); }, {34}},
        {"public ip", [&] { model->Request(RequestKind::kPublicIp); }, {7}},
        {"extract", [&] { model->Request(RequestKind::kExtract, {{"db", "1"}}); }, {13}},
        {"logout", [&] { model->Request(RequestKind::kLogout); }, {19}},
        {"version", [&] { model->Request(RequestKind::kVersionCheck); }, {24}},
        {"site config", [&] { model->Request(RequestKind::kSiteConfig); }, {28, 28}},  // main view and login view
        {"update description", [&] { model->Request(RequestKind::kUpdateDescription); }, {26}},
    };
    // Running total of the events expected so far. Each case ends before the next starts, so its
    // codes are the last ones in the view: site config raises the total from 8 to 10 and the last
    // two codes are compared.
    size_t seen = 0;
    for (const Case& c : cases) {
        c.start();
        seen += c.codes.size();
        ASSERT_TRUE(view_.WaitFor(seen)) << c.name;
        std::vector<int> codes = view_.Codes();
        EXPECT_EQ(std::vector<int>(codes.end() - c.codes.size(), codes.end()), c.codes) << c.name;
    }
    for (int kind : {0, 1, 2, 3, 13, 19, 24, 26}) {
        EXPECT_EQ(model->GetValue(static_cast<RequestKind>(kind), ValueMode::kWholeText, ""), previous) << kind;
    }
    // This kind was given no earlier answer, so untouched means empty here.
    EXPECT_EQ(model->GetValue(RequestKind::kUpdateDescription, ValueMode::kWholeText, ""), "");
    EXPECT_EQ(model->AccessToken(), "");

    // A known proxy account and an address to offer: the list is asked for, and its failure told.
    const std::string user = services::HexXorEncode("px-user", services::ServiceKey());
    // The name goes into the stored answer enciphered, as the service's record fields are, and
    // serves as both username and password.
    model->StoreResponse(RequestKind::kWhitelistList,
                         R"({"code":200,"data":{"list":[{"username":")" + user + R"(","password":")" + user +
                             R"(","product_type":25}]}})");
    ASSERT_TRUE(model->ProxyAccountKnown());
    const testing::CEnvOverride localIp("TARVEL_LOCAL_IP", "127.0.0.1");
    model->RefreshLocalAddress();
    model->ServeLocalApiList({{"status", "1"}, {"size", "2"}}, "2", "json");
    ASSERT_TRUE(view_.WaitFor(seen + 1));
    EXPECT_EQ(view_.Events().back().code, 11);
    // What the views read names the failure in words; curl's text stays out of it.
    const std::string failure = model->GetValue(RequestKind::kLocalApiList, ValueMode::kWholeText, "");
    // The expected text reads TARVEL_API_HOST again, so the variable has to stay set up to this
    // point; building a std::string from a null getenv result is undefined.
    EXPECT_EQ(model->GetValue(RequestKind::kLocalApiList, ValueMode::kTopField, "msg"),
              "the service at " + std::string(::getenv("TARVEL_API_HOST")) + " refused the connection (nothing listens there)");
    EXPECT_EQ(failure.find("url="), std::string::npos) << failure;
    EXPECT_EQ(failure.find("access_token"), std::string::npos);
    EXPECT_EQ(failure.find("mask="), std::string::npos);
    EXPECT_EQ(view_.Events().back().stored.at(vocabulary::Number(RequestKind::kLocalApiList)), failure);  // stored before the notification
    ::unsetenv("TARVEL_API_HOST");
    ASSERT_TRUE(ReleaseAndWait(model));
}

TEST_F(ModelTest, HeartbeatKeepsBeatingSilentlyThroughFailures) {
    // Declared before the model, so it outlives it, and its port is known before the address is
    // set.
    CClosingListener peer;
    ::setenv("TARVEL_API_HOST", ("127.0.0.1:" + std::to_string(peer.Port())).c_str(), 1);
    ModelOptions options;
    options.heartbeatInterval = std::chrono::milliseconds(20);
    auto model = MakeModel(options);
    model->Request(RequestKind::kHeartbeat);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Every connection is cut off at once, so reaching four means the beat went on after failed
    // exchanges. The deadline ends the wait if the beat stops.
    while (peer.Accepted() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(peer.Accepted(), 4);
    model->StopHeartbeat();
    ::unsetenv("TARVEL_API_HOST");
    ASSERT_TRUE(ReleaseAndWait(model));
    // Looked at once the model and its threads are gone, so no late notification can be missed.
    EXPECT_TRUE(view_.Events().empty());
}

TEST_F(ModelTest, UpdateDescriptionIsOnlyFetchedOverHttps) {
    auto model = MakeModel();
    // A version answer pointing at plain HTTP: refused without any exchange.
    model->StoreResponse(RequestKind::kVersionCheck, R"({"code":200,"data":{"download_url":")" +
                                            services::HexXorEncode("http://127.0.0.1:1/update.xml", services::ServiceKey()) +
                                            R"("}})");
    model->Request(RequestKind::kUpdateDescription);
    ASSERT_TRUE(view_.WaitFor(1));
    // The same code as for an unreachable service in the failure table above: the view is not told
    // the two apart.
    EXPECT_EQ(view_.Codes(), std::vector<int>{26});
    EXPECT_EQ(model->GetValue(RequestKind::kUpdateDescription, ValueMode::kWholeText, ""), "");
    ASSERT_TRUE(ReleaseAndWait(model));
}

TEST_F(ModelTest, KindsWithoutAnOperationAreIgnored) {
    auto model = MakeModel();
    // Having a slot in the response store does not make a kind requestable: the recording view
    // reads 0, 4, 5 and 14, yet requesting them does nothing. The values -1 and 1000 check numbers
    // far outside the usual range.
    for (int kind : {-1, 0, 4, 5, 10, 14, 22, 27, 1000}) model->Request(static_cast<RequestKind>(kind), {{"a", "b"}});
    ASSERT_TRUE(ReleaseAndWait(model));
    EXPECT_TRUE(view_.Events().empty());
}

}  // namespace
}  // namespace tarvel::core
