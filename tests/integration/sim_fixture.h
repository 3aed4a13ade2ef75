// A GoogleTest fixture that runs the simulated service for a test suite: starts tarvel-sim once per
// suite (its certificate authority verifies the service), points the client at it through
// TARVEL_API_HOST and TARVEL_CA_FILE, resets it before every test and stops it after the suite.
// Tests read what the service saw from /control/state and queue answers with /control/next.
// Link tarvel_sim_launcher, JsonCpp and libcurl.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <strings.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim_launcher.h"
#include "support/wait_until.h"

namespace tarvel::testing {

class CSimFixture : public ::testing::Test {
public:
    // Starts the simulator with extra arguments (a suite may call it in its own SetUpTestSuite).
    static void StartSim(const std::vector<std::string>& args = {}) {
        curl_global_init(CURL_GLOBAL_ALL);
        if (sim_ && sim_->Running()) return;
        sim_ = std::make_unique<sim::CSimProcess>();
        std::string error;
        if (!sim_->Start(args, &error)) {
            startError_ = error.empty() ? "tarvel-sim did not start" : error;
            return;
        }
        startError_.clear();
        UseSim();
    }
    static void SetUpTestSuite() { StartSim(); }
    static void TearDownTestSuite() {
        if (sim_) sim_->Stop();
        sim_.reset();
        ::unsetenv("TARVEL_API_HOST");
        ::unsetenv("TARVEL_CA_FILE");
    }

    // Stops the simulator and starts it again with args on the ports it had, as a restarted
    // service: the accounts as args give them, every session forgotten. args should name a
    // --cert-dir that both runs share, so that the client's certificate authority stays valid.
    static void RestartOnSamePorts(std::vector<std::string> args) {
        for (const char* server : {"api", "control", "origin", "socks5", "http"}) {
            args.push_back(std::string("--") + server + "-port");
            args.push_back(std::to_string(sim_->Port(server)));
        }
        sim_->Stop();
        StartSim(args);
        ASSERT_TRUE(sim_ && sim_->Running()) << startError_;
    }
    // Points the client at the simulator (again, after a test changed the environment).
    static void UseSim() {
        ::setenv("TARVEL_API_HOST", sim_->Api().c_str(), 1);
        ::setenv("TARVEL_CA_FILE", sim_->Ca().c_str(), 1);
    }
    static sim::CSimProcess& Sim() { return *sim_; }
    static std::string ApiUrl(const std::string& path) { return "https://" + sim_->Api() + path; }

    // One control request; the parsed answer (null when the exchange failed).
    static Json::Value Control(const std::string& method, const std::string& path, const Json::Value& body = {}) {
        std::string text;
        const std::string json = body.isNull() ? std::string() : Json::writeString(Json::StreamWriterBuilder(), body);
        if (sim_->Control(method, path, json, &text) == 0) return Json::Value();
        Json::Value answer;
        Json::Reader().parse(text, answer);
        return answer;
    }
    static Json::Value State() { return Control("GET", "/control/state"); }
    // Queues answers: {"path", "code", "msg", "status", "body", "delay_ms", "drop", "times"}.
    static void Next(const Json::Value& override) {
        ASSERT_TRUE(Control("POST", "/control/next", override)["ok"].asBool()) << override.toStyledString();
    }
    static void Set(const Json::Value& values) {
        ASSERT_TRUE(Control("POST", "/control/set", values)["ok"].asBool()) << values.toStyledString();
    }

    // The requests the service saw for path (every API path when empty), oldest first.
    static std::vector<Json::Value> Requests(const std::string& path = {}) {
        std::vector<Json::Value> found;
        const Json::Value state = State();
        for (const Json::Value& r : state["requests"]) {
            if (path.empty() || r["path"].asString() == path) found.push_back(r);
        }
        return found;
    }
    // Waits until the service has seen at least count requests for path (and answered them).
    static bool WaitForRequests(const std::string& path, size_t count,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return WaitUntil(
            [&] {
                size_t done = 0;
                for (const Json::Value& r : Requests(path)) done += r["end_ms"].asInt64() >= 0 ? 1 : 0;
                return done >= count;
            },
            limit);
    }
    // The value of a request header (first of that name, compared without case), empty if absent.
    static std::string Header(const Json::Value& request, const std::string& name) {
        for (const Json::Value& h : request["headers"]) {
            if (strcasecmp(h[0].asCString(), name.c_str()) == 0) return h[1].asString();
        }
        return {};
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(sim_ && sim_->Running()) << startError_;
        ASSERT_TRUE(Control("POST", "/control/reset")["ok"].asBool());
        UseSim();
    }

    static inline std::unique_ptr<sim::CSimProcess> sim_;
    static inline std::string startError_;
};

}  // namespace tarvel::testing
