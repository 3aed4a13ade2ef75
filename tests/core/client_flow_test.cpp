// The client flow with the real model against the simulated service: the model's notifications
// go through a queue to the test's thread (the face's thread), the flow decides, and a recording
// face keeps what it was told.
#include "core/client_flow.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "api/endpoints.h"
#include "forwarding/port_probe.h"
#include "forwarding/saved_forwards.h"
#include "core/sim/model_sim.h"
#include "integration/forwarding/session_driver.h"

namespace tarvel::core {
namespace {

using namespace std::chrono_literals;

// Every call of the flow as one line, with what came with it kept whole.
class CRecordingFace : public IClientFace {
public:
    void ShowLogin() override { Add("login"); }
    void ShowUpdate(const std::string& manifest) override {
        manifest_ = manifest;
        Add("update");
    }
    void ShowUpdateCheckFailed(const ServiceFailure* failure) override {
        Add("update-check-failed" + (failure ? ":" + Describe(*failure) : std::string()));
    }
    void ShowVersion(VersionOutcome outcome) override {
        Add(outcome == VersionOutcome::kCurrent ? "version:current" : "version:update-not-taken");
    }
    void ShowFailure(const ServiceFailure& failure) override { Add("failure:" + Describe(failure)); }
    void ShowSignInFailed(const ServiceFailure& failure) override {
        Add(std::string("sign-in-failed:") + (failure.refused() ? "refused:" : "failed:") + failure.message);
    }
    void ShowSignedIn(const SignedInAccount& account) override {
        Add("signed-in:" + account.email + ":" + account.userId + ":" + account.remainingIps);
    }
    void ShowRestoring(const std::vector<std::string>& listens) override {
        std::string line = "restoring";
        for (const auto& listen : listens) line += " " + listen;
        Add(line);
    }
    void ShowRestoreOutcomes(const std::vector<forwarding::RestoreOutcome>& outcomes) override {
        outcomes_ = outcomes;
        Add("restored");
    }
    void ShowNotice(const std::string& text) override { Add("notice:" + text); }
    void ShowPublicIp(const std::string& ip) override { Add("public-ip:" + ip); }
    void RefreshList(ListKind kind) override { Add(kind == ListKind::kCountries ? "list:countries" : "list:proxies"); }
    void ShowProxyAccounts(const std::string& user, bool ready) override {
        Add("proxy-accounts:" + user + (ready ? ":ready" : ""));
    }
    void EndRun(const RunEnd& end) override {
        end_ = end;
        Add("end");
    }
    void ShowSessionExpired(const SessionExpiry& expiry) override {
        Add(std::string("expired:") + (expiry.signingInAgain ? "again" : "ask") + ":" + expiry.email + ":" +
            expiry.message + (expiry.againFailed ? ":failed" : ""));
    }

    // The calls whose line starts with one of the prefixes, in order.
    std::vector<std::string> Only(std::initializer_list<const char*> prefixes) const {
        std::vector<std::string> kept;
        for (const auto& call : calls_) {
            for (const char* prefix : prefixes) {
                if (call.rfind(prefix, 0) == 0) {
                    kept.push_back(call);
                    break;
                }
            }
        }
        return kept;
    }
    bool Has(const std::string& prefix) const { return !Only({prefix.c_str()}).empty(); }
    const std::optional<RunEnd>& End() const { return end_; }
    const std::string& Manifest() const { return manifest_; }
    const std::vector<forwarding::RestoreOutcome>& Outcomes() const { return outcomes_; }

private:
    static std::string Describe(const ServiceFailure& f) {
        // A failure without an answer says why (its text names the host: only whether it does).
        return f.refused() ? "refused:" + f.message : f.message.empty() ? std::string("no-answer") : "no-answer:told";
    }
    void Add(std::string line) { calls_.push_back(std::move(line)); }

    std::vector<std::string> calls_;
    std::optional<RunEnd> end_;
    std::string manifest_;
    std::vector<forwarding::RestoreOutcome> outcomes_;
};

class ClientFlowSim : public testing::CModelSim {
protected:
    void TearDown() override {
        flow_.reset();
        CModelSim::TearDown();
    }

    // A new model and flow (the one before ends first).
    void StartFlow(bool installsUpdates, std::chrono::milliseconds heartbeat = 300s) {
        EndModel();
        face_ = std::make_unique<CRecordingFace>();
        MakeModel(heartbeat);
        model_->SetMainView(&queue_);
        model_->SetLoginView(&queue_);
        FlowOptions options;
        options.installsUpdates = installsUpdates;
        options.version = "1.0.0.5";
        flow_ = std::make_unique<CClientFlow>(model_, *face_, forwarding::SessionCallbacks{}, options);
    }
    void EndModel() {
        flow_.reset();
        if (!model_) return;
        model_->StopHeartbeat();
        ASSERT_TRUE(testing::ReleaseAndWait(model_));
        queue_.Clear();
    }

    // Hands the notifications to the flow, as a face's thread does, until done() holds.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            const auto code = queue_.Pop(50ms);
            if (!code) continue;
            if (*code >= 1000) {
                flow_->OnLoginNotify(static_cast<LoginNotify>(*code - 1000));
            } else {
                flow_->OnMainNotify(static_cast<MainNotify>(*code));
            }
        }
        return true;
    }
    bool PumpUntilCall(const std::string& prefix) {
        return PumpUntil([&] { return face_->Has(prefix); });
    }

    void SignInThroughFlow(const std::string& password = testing::kDemoPassword) {
        flow_->SignIn(testing::kDemoEmail, password, false);
        ASSERT_TRUE(PumpUntil([&] { return face_->Has("signed-in") || face_->Has("sign-in-failed"); }));
    }

    static Json::Value Answer(const char* path, const char* code, const char* msg) {
        Json::Value o;
        o["path"] = path;
        o["code"] = code;
        o["msg"] = msg;
        return o;
    }
    static Json::Value Dropped(const char* path) {
        Json::Value o;
        o["path"] = path;
        o["drop"] = true;
        return o;
    }

    testing::CQueueView queue_;  // sign-in results as 1000 + code
    std::unique_ptr<CRecordingFace> face_;
    std::unique_ptr<CClientFlow> flow_;
};

// What the version answer leads to before sign-in, for a face that installs updates (the window)
// and one that does not (headless).
TEST_F(ClientFlowSim, VersionAnswersDecideWhatComesBeforeSignIn) {
    enum class Service { kCurrent, kOffersUpdate, kRefuses, kSilent, kManifestUnreachable };
    struct Case {
        const char* name;
        Service service;
        bool installs;
        std::vector<std::string> calls;
        size_t manifestFetches;
    };
    const Case cases[] = {
        {"current, window", Service::kCurrent, true, {"login"}, 0},
        {"current, headless", Service::kCurrent, false, {"version:current", "login"}, 0},
        {"update, window", Service::kOffersUpdate, true, {"update"}, 1},
        {"update, headless", Service::kOffersUpdate, false, {"version:update-not-taken", "login"}, 0},
        {"refused", Service::kRefuses, true, {"update-check-failed:refused:busy", "login"}, 0},
        {"no answer, headless", Service::kSilent, false, {"update-check-failed:no-answer:told", "login"}, 0},
        {"manifest unreachable", Service::kManifestUnreachable, true, {"update-check-failed:no-answer:told", "login"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Control("POST", "/control/reset")["ok"].asBool());
        if (c.service == Service::kOffersUpdate || c.service == Service::kManifestUnreachable) {
            Json::Value update;
            update["update"]["update_type"] = "1";
            // Nothing listens on port 1: the manifest fetch gets no answer.
            update["update"]["download_url"] = c.service == Service::kOffersUpdate ? ApiUrl("/web_v1/update.xml")
                                                                                   : "https://127.0.0.1:1/update.xml";
            Set(update);
        }
        if (c.service == Service::kRefuses) Next(Answer(api::path::kVersion, "500", "busy"));
        if (c.service == Service::kSilent) Next(Dropped(api::path::kVersion));
        StartFlow(c.installs);
        flow_->Start();
        ASSERT_TRUE(PumpUntil([&] { return face_->Has("login") || face_->Has("update"); }));
        EXPECT_EQ(face_->Only({"login", "update", "version"}), c.calls);
        EXPECT_EQ(Requests("/web_v1/update.xml").size(), c.manifestFetches);
        if (c.service == Service::kOffersUpdate && c.installs) {
            EXPECT_FALSE(face_->Manifest().empty());
            EXPECT_EQ(face_->Manifest(), model_->GetValue(RequestKind::kUpdateDescription, ValueMode::kWholeText, ""));
        }
        EXPECT_EQ(Requests(api::path::kLogin).size(), 0u) << "the face signs in, not the flow";
    }
}

// Sign-in through the flow: the accepted one reaches the face with the account and the (empty)
// list of saved forwards; a refused one with the service's message. A sign-in asked while one
// runs, or once signed in, is not sent.
TEST_F(ClientFlowSim, SignInAcceptedOrRefused) {
    struct Case {
        const char* password;
        std::vector<std::string> calls;
        bool signedIn;
    };
    const Case cases[] = {
        {testing::kDemoPassword, {"signed-in:demo@tarvel.test:10086:", "restoring"}, true},
        {"wrong", {"sign-in-failed:refused:Incorrect email or password"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        ASSERT_TRUE(Control("POST", "/control/reset")["ok"].asBool());
        StartFlow(true);
        flow_->SignIn(testing::kDemoEmail, c.password, false);  // dropped: one runs
        SignInThroughFlow(c.password);
        if (c.signedIn) flow_->SignIn(testing::kDemoEmail, c.password, false);  // dropped: signed in
        auto calls = face_->Only({"signed-in", "restoring", "sign-in-failed"});
        if (c.signedIn) {
            ASSERT_EQ(calls.size(), 2u);
            // The remaining count is the account's, whatever the service holds now.
            EXPECT_EQ(calls[0].rfind(c.calls[0], 0), 0u) << calls[0];
            EXPECT_GT(calls[0].size(), c.calls[0].size());
            EXPECT_EQ(calls[1], c.calls[1]);
        } else {
            EXPECT_EQ(calls, c.calls);
        }
        EXPECT_EQ(flow_->SignedIn(), c.signedIn);
        EXPECT_EQ(Requests(api::path::kLogin).size(), 1u);
    }
}

// "221" and "224" from the heartbeat end the run with the service's message and the restart word
// of each.
TEST_F(ClientFlowSim, HeartbeatRefusalsEndTheRunWithTheirRestartWord) {
    struct Case {
        const char* code;
        EndReason reason;
        services::RestartReason restart;
    };
    const Case cases[] = {{"221", EndReason::kSignedInElsewhere, services::RestartReason::kSignedInElsewhere},
                          {"224", EndReason::kPlaceRefused, services::RestartReason::kPlaceRefused}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(Control("POST", "/control/reset")["ok"].asBool());
        StartFlow(false);
        Next(Answer(api::path::kHeartbeat, c.code, "ended by the service"));
        SignInThroughFlow();
        ASSERT_TRUE(PumpUntilCall("end"));
        const RunEnd& end = *face_->End();
        EXPECT_EQ(end.reason, c.reason);
        EXPECT_EQ(end.message, "ended by the service");
        ASSERT_TRUE(end.restart.has_value());
        EXPECT_EQ(*end.restart, c.restart);
    }
}

// A sign-out ends the run as asked, whether the service answers it or not; one nobody asked for
// changes nothing.
TEST_F(ClientFlowSim, SignOutEndsTheRunAsAsked) {
    struct Case {
        const char* name;
        bool answered;
        AfterSignOut then;
    };
    const Case cases[] = {{"answered, restart", true, AfterSignOut::kRestart},
                          {"not answered, exit", false, AfterSignOut::kExit}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Control("POST", "/control/reset")["ok"].asBool());
        StartFlow(true);
        SignInThroughFlow();
        if (!c.answered) Next(Dropped(api::path::kLogout));
        EXPECT_TRUE(flow_->SignOut(c.then));
        EXPECT_FALSE(flow_->SignOut(c.then)) << "a second sign-out while one runs";
        ASSERT_TRUE(PumpUntilCall("end"));
        const RunEnd& end = *face_->End();
        EXPECT_EQ(end.reason, EndReason::kSignedOut);
        EXPECT_EQ(end.confirmed, c.answered);
        EXPECT_EQ(end.restart.has_value(), c.then == AfterSignOut::kRestart);
        if (end.restart) EXPECT_EQ(*end.restart, services::RestartReason::kUpdate);
        EXPECT_EQ(Requests(api::path::kLogout).size(), 1u);
    }

    StartFlow(true);
    SignInThroughFlow();
    model_->Request(RequestKind::kLogout);  // not through the flow
    ASSERT_TRUE(WaitForRequests(api::path::kLogout, 1));
    PumpUntil([] { return false; }, 1s);
    EXPECT_FALSE(face_->End().has_value());
}

// Only the service's own envelope confirms a sign-out: an HTTP 500, a 502 from something in
// between and an unreadable answer are not "signed out", and each says what came instead.
TEST_F(ClientFlowSim, SignOutIsConfirmedOnlyByTheServicesEnvelope) {
    struct Case {
        const char* name;
        Json::Value answer;
        bool confirmed;
        FailureKind failure;
        const char* says;
    };
    Json::Value answered500 = Answer(api::path::kLogout, "200", "ok");
    answered500["status"] = 500;
    Json::Value gateway;
    gateway["path"] = api::path::kLogout;
    gateway["status"] = 502;
    gateway["body"] = "<html>bad gateway</html>";
    Json::Value garbage;
    garbage["path"] = api::path::kLogout;
    garbage["body"] = "not json";
    const Case cases[] = {
        {"envelope", Answer(api::path::kLogout, "200", "ok"), true, FailureKind::kNoAnswer, ""},
        {"envelope with HTTP 500", answered500, false, FailureKind::kUnreadable, "answered HTTP 500"},
        {"502 from a gateway", gateway, false, FailureKind::kUnreadable, "answered HTTP 502"},
        {"garbage", garbage, false, FailureKind::kUnreadable, "could not be read"},
        {"closed without an answer", Dropped(api::path::kLogout), false, FailureKind::kNoAnswer, "without an answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Control("POST", "/control/reset")["ok"].asBool());
        StartFlow(false);
        SignInThroughFlow();
        Next(c.answer);
        ASSERT_TRUE(flow_->SignOut(AfterSignOut::kExit));
        ASSERT_TRUE(PumpUntilCall("end"));
        const RunEnd& end = *face_->End();
        EXPECT_EQ(end.confirmed, c.confirmed);
        ASSERT_EQ(end.unconfirmed.has_value(), !c.confirmed);
        if (end.unconfirmed) {
            EXPECT_EQ(end.unconfirmed->failure, c.failure);
            EXPECT_NE(end.unconfirmed->message.find(c.says), std::string::npos) << end.unconfirmed->message;
        }
    }
}

// A request the user asked for again tells a new refusal from no answer: the refusal stored the
// first time is not the service's word the second time.
TEST_F(ClientFlowSim, FailuresTellARefusalFromNoAnswer) {
    StartFlow(true);
    SignInThroughFlow();
    const ParamMap extract = {{"num", "1"}};
    Next(Answer(api::path::kExtractIp, "500", "busy"));
    flow_->Ask(RequestKind::kExtract, extract);
    ASSERT_TRUE(PumpUntilCall("failure:"));
    Next(Dropped(api::path::kExtractIp));
    flow_->Ask(RequestKind::kExtract, extract);
    ASSERT_TRUE(PumpUntil([&] { return face_->Only({"failure:"}).size() == 2; }));
    EXPECT_EQ(face_->Only({"failure:"}), (std::vector<std::string>{"failure:refused:busy", "failure:no-answer:told"}));
}

// The saved forwards are listed at sign-in and what became of each reaches the face: a free port
// starts its relay, a port another program holds does not.
TEST_F(ClientFlowSim, RestoreOutcomesReachTheFace) {
    namespace fs = std::filesystem;
    const fs::path program = folders_.ProgramFolder();
    fs::copy_file(fs::path(TARVEL_BIN_DIR) / "libtarvelProxy.so", program / "libtarvelProxy.so",
                  fs::copy_options::overwrite_existing);
    const uint16_t block = testing::FindFreeBlock(4);
    testing::CHeldSocket held(SOCK_STREAM, static_cast<uint16_t>(block + 1));
    ASSERT_TRUE(held.Ok());
    const std::string upstream = Sim().Socks5();
    auto record = [&](const std::string& listenPort) {
        return forwarding::ForwardRecord{{"ip", upstream.substr(0, upstream.find(':'))},
                                         {"port", upstream.substr(upstream.find(':') + 1)},
                                         {"listenAddr", "127.0.0.1"},
                                         {"listenPort", listenPort},
                                         {"username", "tarvel-demo"},
                                         {"password", "px-demo-5521"},
                                         {"country_name_en", "Japan"}};
    };
    const std::string free = std::to_string(block), taken = std::to_string(block + 1);
    ASSERT_TRUE(forwarding::WriteForwardsFile((program / forwarding::ForwardsFileName("10086")).string(),
                                              forwarding::WriteForwardRecords({record(free), record(taken)})));

    StartFlow(false);
    model_->SetPortRange(block, 4);
    SignInThroughFlow();
    EXPECT_EQ(face_->Only({"restoring"}),
              std::vector<std::string>{"restoring 127.0.0.1:" + free + " 127.0.0.1:" + taken});
    ASSERT_TRUE(PumpUntilCall("restored"));
    using State = forwarding::RestoreOutcome::State;
    const auto& outcomes = face_->Outcomes();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].Listen(), "127.0.0.1:" + free);
    EXPECT_EQ(outcomes[0].state, State::kStarted);
    EXPECT_EQ(outcomes[1].Listen(), "127.0.0.1:" + taken);
    EXPECT_EQ(outcomes[1].state, State::kNotStarted);
    model_->ClearForwards();  // the relay stops with the test
}

// The service goes away and comes back on the same ports having forgotten every session, as a
// restarted service does; its second account lets another account sign in after the expiry.
class ClientFlowExpirySim : public ClientFlowSim {
public:
    static void SetUpTestSuite() {
        folder_ = (std::filesystem::temp_directory_path() / ("tarvel-expiry-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(folder_ + "/certs");
        std::ofstream(folder_ + "/accounts.json")
            << R"({"accounts": [{"email": "demo@tarvel.test", "password": "demo1234", "id": "10086", "remaining": 100,)"
               R"( "proxies": 5}, {"email": "other@tarvel.test", "password": "other1234", "id": "20002", "remaining": 50}]})";
        StartSim(Args());
    }
    static void TearDownTestSuite() {
        ClientFlowSim::TearDownTestSuite();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

protected:
    static std::vector<std::string> Args() {
        return {"--accounts", folder_ + "/accounts.json", "--cert-dir", folder_ + "/certs"};
    }
    static void RestartSim() { RestartOnSamePorts(Args()); }

    // A saved forward of the account's own to the service's upstream on port, with the engine
    // beside the program.
    void SaveForward(const std::string& userId, uint16_t port) {
        namespace fs = std::filesystem;
        const fs::path program = folders_.ProgramFolder();
        // Copied once: the engine loaded from there keeps running across the cases.
        fs::copy_file(fs::path(TARVEL_BIN_DIR) / "libtarvelProxy.so", program / "libtarvelProxy.so",
                      fs::copy_options::skip_existing);
        const std::string upstream = Sim().Socks5();
        ASSERT_TRUE(forwarding::WriteForwardsFile(
            (program / forwarding::ForwardsFileName(userId)).string(),
            forwarding::WriteForwardRecords({{{"ip", upstream.substr(0, upstream.find(':'))},
                                              {"port", upstream.substr(upstream.find(':') + 1)},
                                              {"listenAddr", "127.0.0.1"},
                                              {"listenPort", std::to_string(port)},
                                              {"username", "tarvel-demo"},
                                              {"password", "px-demo-5521"},
                                              {"country_name_en", "Japan"}}})));
    }
    static std::string Through(uint16_t port) {
        return testing::RunCommand("curl -s --max-time 20 -x http://127.0.0.1:" + std::to_string(port) + " http://" +
                                   Sim().Origin() + "/ 2>/dev/null");
    }
    std::vector<std::string> Listening() {
        std::vector<std::string> ports;
        for (const auto& live : model_->PortControl().Live()) {
            if (live.listening) ports.push_back(live.listenPort);
        }
        return ports;
    }
    size_t Calls(const char* prefix) const { return face_->Only({prefix}).size(); }
    // Everything a sign-in starts has come back (restore, proxy accounts, countries): nothing of
    // it is on its way when the service goes away.
    bool PumpUntilSettled() {
        return PumpUntil([&] { return Calls("restored") && Calls("proxy-accounts") && Calls("list:countries"); });
    }

    static inline std::string folder_;
};

// After the service restarted, a request meets the expired session: the relays keep serving
// throughout. With the password remembered the flow signs in again by itself (once) and the same
// account's restore keeps its relay, not bound twice; without it, or when that sign-in fails, the
// face is asked and the relay serves until the user signs in again.
TEST_F(ClientFlowExpirySim, AfterARestartTheSameAccountKeepsItsRelays) {
    const std::string page = "tarvel-sim origin page\n";
    const std::string message = "Your sign-in has expired, please sign in again";
    struct Case {
        const char* name;
        bool remember;
        bool againFails;
        std::vector<std::string> expired;
    };
    const std::string demo = testing::kDemoEmail;
    const Case cases[] = {
        {"remembered", true, false, {"expired:again:" + demo + ":" + message}},
        {"not remembered", false, false, {"expired:ask:" + demo + ":" + message}},
        {"remembered, signing in again fails", true, true,
         {"expired:again:" + demo + ":" + message, "expired:ask:" + demo + ":" + message + ":failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = testing::FindFreeBlock(4);
        SaveForward("10086", port);
        StartFlow(false);
        FlowOptions options;  // the window's flow: it signs in again by itself
        flow_ = std::make_unique<CClientFlow>(model_, *face_, forwarding::SessionCallbacks{}, options);
        model_->SetPortRange(port, 4);
        flow_->SignIn(testing::kDemoEmail, testing::kDemoPassword, c.remember);
        ASSERT_TRUE(PumpUntilSettled());
        ASSERT_EQ(Through(port), page);

        ASSERT_NO_FATAL_FAILURE(RestartSim());
        if (c.againFails) Next(Dropped(api::path::kLogin));
        flow_->Ask(RequestKind::kAccountInfo);
        flow_->Ask(RequestKind::kExtract, {{"db", "1"}});
        ASSERT_TRUE(PumpUntil([&] { return Calls("expired") == c.expired.size(); }));
        EXPECT_EQ(Through(port), page) << "the relay stopped with the session";
        if (!c.remember || c.againFails) {
            EXPECT_FALSE(flow_->SignedIn());
            EXPECT_TRUE(flow_->Expired());
            // Nothing more happens by itself; then the user signs in again.
            PumpUntil([] { return false; }, 1s);
            EXPECT_EQ(Requests(api::path::kLogin).size(), c.againFails ? 1u : 0u);
            EXPECT_EQ(Through(port), page);
            flow_->SignIn(testing::kDemoEmail, testing::kDemoPassword, c.remember);
        }
        ASSERT_TRUE(PumpUntil([&] { return Calls("restored") == 2; }));
        EXPECT_TRUE(flow_->SignedIn());
        EXPECT_EQ(face_->Only({"expired"}), c.expired);
        EXPECT_EQ(face_->Only({"failure:"}), std::vector<std::string>{}) << "a refused request was told besides the expiry";
        EXPECT_EQ(Calls("signed-in"), 2u);
        // The same account: its relay restarted in place, serving, on its one port.
        ASSERT_EQ(face_->Outcomes().size(), 1u);
        EXPECT_EQ(face_->Outcomes()[0].state, forwarding::RestoreOutcome::State::kStarted);
        EXPECT_EQ(Through(port), page);
        EXPECT_EQ(Listening(), std::vector<std::string>{std::to_string(port)});
        EXPECT_EQ(Requests(api::path::kLogin).size(), c.againFails ? 2u : 1u);
        ASSERT_TRUE(WaitForRequests(api::path::kHeartbeat, 1)) << "the new session has no heartbeat";
        model_->ClearForwards();
    }
}

// Another account signing in after the expiry is a sign-in after a sign-out: the relays of the
// account before stop (its saved forwards stay for its next sign-in) and the new account's start.
TEST_F(ClientFlowExpirySim, AnotherAccountAfterTheExpiryStopsTheRelaysOfTheOneBefore) {
    const std::string page = "tarvel-sim origin page\n";
    const uint16_t block = testing::FindFreeBlock(4);
    SaveForward("10086", block);
    SaveForward("20002", static_cast<uint16_t>(block + 1));
    StartFlow(false);
    model_->SetPortRange(block, 4);
    SignInThroughFlow();
    ASSERT_TRUE(PumpUntilSettled());
    ASSERT_EQ(Through(block), page);

    ASSERT_NO_FATAL_FAILURE(RestartSim());
    flow_->Ask(RequestKind::kAccountInfo);
    ASSERT_TRUE(PumpUntilCall("expired"));
    EXPECT_EQ(Through(block), page);
    flow_->SignIn("other@tarvel.test", "other1234", false);
    ASSERT_TRUE(PumpUntil([&] { return Calls("restored") == 2; }));
    ASSERT_EQ(face_->Outcomes().size(), 1u);
    EXPECT_EQ(face_->Outcomes()[0].Listen(), "127.0.0.1:" + std::to_string(block + 1));
    EXPECT_EQ(Through(static_cast<uint16_t>(block + 1)), page);
    EXPECT_EQ(Through(block), "") << "the relay of the account before still serves";
    EXPECT_EQ(Listening(), std::vector<std::string>{std::to_string(block + 1)});
    EXPECT_TRUE(std::filesystem::exists(folders_.ProgramFolder() + "/" + forwarding::ForwardsFileName("10086")))
        << "the saved forwards of the account before were discarded";
    model_->ClearForwards();
}

}  // namespace
}  // namespace tarvel::core
