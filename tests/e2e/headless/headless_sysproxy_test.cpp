// The system proxy switch in the real program run headless: switched on over the local API, the
// program killed with SIGKILL, and the next start putting the user's settings back and saying
// so; SIGTERM puts them back too. The settings live in a private store: gsettings on a key file and
// kioslaverc under a temporary XDG_CONFIG_HOME.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

#include "integration/forwarding/session_driver.h"
#include "integration/sim_fixture.h"
#include "platform/command.h"
#include "platform/process.h"
#include "support/env_override.h"
#include "support/proxy_settings.h"
#include "support/program_folders.h"

namespace {

using namespace tarvel;

// Runs the real program against the simulated service and checks that a user's proxy settings
// survive it. The fixture writes a manual proxy, keeps its text in before_, and starts the program
// with its output in a file. The helpers read the local API port from that file and use it to bind
// a port and make it the system proxy. The test then compares the settings with before_ after a
// SIGKILL, after the next start and after a SIGTERM. Helpers that call the API need the ready line
// first, since the port comes from the output.
constexpr const char* kEmail = "demo@tarvel.test";
constexpr const char* kPassword = "demo1234";

using tarvel::testing::FileOrAbsent;
using tarvel::testing::GsettingsGet;

class HeadlessSystemProxy : public tarvel::testing::CSimFixture {
protected:
    void SetUp() override {
        CSimFixture::SetUp();
        folders_.UseItsUserFolders();
        ::setenv("TARVEL_PASSWORD", kPassword, 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // The user's own manual proxy, which must come back.
        for (const auto& [schema, key, value] :
             {std::tuple{"org.gnome.system.proxy", "mode", "'manual'"},
              std::tuple{"org.gnome.system.proxy.http", "host", "'proxy.example.org'"},
              std::tuple{"org.gnome.system.proxy.http", "port", "3128"}}) {
            // Runs after the environment overrides, which are set as the fixture is constructed,
            // so these writes go to the private key file and not to the desktop's own settings.
            ASSERT_TRUE(platform::RunProgram("gsettings", {"set", schema, key, value}).Succeeded());
        }
        ASSERT_TRUE(platform::RunProgram("kwriteconfig5", {"--file", config_.File("kioslaverc"), "--group",
                                                           "Proxy Settings", "--key", "ProxyType", "0"})
                        .Succeeded());
        // Taken only after both stores are filled; every later comparison is against this text.
        before_ = Settings();
    }
    void TearDown() override {
        // A run is still alive here when an assertion ended the test early. The test for a
        // positive pid matters: kill(-1) would signal every process the user may signal.
        if (pid_ > 0 && platform::ProcessExists(pid_)) {
            ::kill(pid_, SIGKILL);
            platform::WaitProcess(pid_, std::chrono::seconds(10));
        }
        ::unsetenv("TARVEL_PASSWORD");
    }

    // What the user sees of their settings: the GNOME keys and both files, byte for byte.
    std::string Settings() {
        return tarvel::testing::ProxySettingsText(config_.WithoutSlash());
    }

    void Start() {
        // A new file for each run, out-1.txt then out-2.txt, so waiting for the second ready line
        // cannot match the first run's.
        output_ = folders_.Root() + "/out-" + std::to_string(++runs_) + ".txt";
        const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        platform::SpawnOptions options;
        options.stdoutFd = out;
        options.stderrFd = out;
        options.nullStdin = true;
        pid_ = platform::SpawnProcess(folders_.Root() + "/program/tarvel", {"--headless", "--email", kEmail}, options);
        ::close(out);
        ASSERT_GT(pid_, 0);
    }
    std::string Output() const { return FileOrAbsent(output_); }
    // Reads the whole file again every 50 ms, so text printed before the call counts too. False
    // once the limit has passed, even if the program ended long before.
    bool WaitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string ApiPort() const {
        std::smatch match;
        const std::string text = Output();
        return std::regex_search(text, match, std::regex(R"(local API at http://[0-9.]+:([0-9]+)/)")) ? match[1].str()
                                                                                                       : std::string();
    }
    // The single quotes keep the shell from acting on the & in a query.
    std::string Api(const std::string& pathAndQuery, const std::string& curlArgs = {}) {
        return tarvel::testing::RunCommand("curl -s --max-time 60 " + curlArgs + " 'http://127.0.0.1:" + ApiPort() +
                                           pathAndQuery + "' 2>/dev/null");
    }
    // Binds one port through the local API and makes it the system proxy; the port.
    std::string BindAndSwitchOn() {
        const auto bound = tarvel::testing::Lines(Api("/api/get_ip_list?num=1&type=txt"));
        // A function that returns a value cannot use ASSERT, so a failed bind is recorded here and
        // returned as an empty port, which the callers assert on.
        if (bound.size() != 1) {
            ADD_FAILURE() << Output();
            return {};
        }
        const std::string port = bound[0].substr(bound[0].find(':') + 1);
        Json::Value answer;
        std::istringstream(Api("/api/sysproxy?port=" + port)) >> answer;
        EXPECT_EQ(answer["systemProxy"].asString(), port) << answer.toStyledString();
        EXPECT_EQ(GsettingsGet("org.gnome.system.proxy.socks", "port"), port);
        return port;
    }

    tarvel::testing::CProgramFolders folders_;
    tarvel::testing::CTempFolder config_;
    // Reads config_, so it must stay declared after it: members are initialized in declaration
    // order.
    tarvel::testing::CEnvOverride configHome_{"XDG_CONFIG_HOME", config_.WithoutSlash()};
    tarvel::testing::CEnvOverride backend_{"GSETTINGS_BACKEND", "keyfile"};
    tarvel::testing::CEnvOverride bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    std::string before_;
    std::string output_;
    pid_t pid_ = -1;
    int runs_ = 0;
};

TEST_F(HeadlessSystemProxy, AKilledRunIsPutRightAtTheNextStartAndSigtermPutsBack) {
    Start();
    ASSERT_TRUE(WaitForOutput("tarvel: ready:")) << Output();
    const std::string port = BindAndSwitchOn();
    ASSERT_FALSE(port.empty());
    // The user's own mode was 'manual' as well, so this alone proves no switch; the SOCKS port
    // checked in BindAndSwitchOn does.
    EXPECT_EQ(GsettingsGet("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_NE(FileOrAbsent(config_.File("tarvel/proxy.env")).find("all_proxy=socks5://127.0.0.1:" + port), std::string::npos);
    // The PAC script for the port in use, as a browser fetches it.
    const std::string pac = Api("/proxy.pac", "-D -");
    // curl's -D - writes the response headers to the same output as the body, so one text holds
    // both.
    EXPECT_NE(pac.find("Content-Type: application/x-ns-proxy-autoconfig"), std::string::npos) << pac;
    EXPECT_NE(pac.find("SOCKS5 127.0.0.1:" + port + "; SOCKS 127.0.0.1:" + port + "; DIRECT"), std::string::npos) << pac;
    // Port 1 was not bound by this run. The body is discarded and only the status code printed.
    EXPECT_EQ(Api("/api/sysproxy?port=1", "-o /dev/null -w '%{http_code}'"), "404");

    ::kill(pid_, SIGKILL);
    ASSERT_TRUE(platform::WaitProcess(pid_, std::chrono::seconds(10)));
    // SIGKILL cannot be caught, so the dead run had no chance to clean up and the changed settings
    // must still be there for the next start to repair.
    EXPECT_NE(Settings(), before_) << "the kill put something back";

    Start();
    ASSERT_TRUE(WaitForOutput("tarvel: ready:")) << Output();
    // Waiting for this message also keeps the comparison below from reading the settings too
    // early.
    EXPECT_TRUE(WaitForOutput("the previous settings were put back: GNOME settings, KDE settings and environment file "))
        << Output();
    EXPECT_EQ(Settings(), before_);
    std::string log;
    for (const auto& file : std::filesystem::directory_iterator(folders_.Root() + "/program/log")) log += FileOrAbsent(file.path());
    EXPECT_NE(log.find("the last run ended while a port was the system proxy; put back"), std::string::npos) << log;

    // SIGTERM signs out and ends: the settings are the user's again.
    ASSERT_FALSE(BindAndSwitchOn().empty());
    ::kill(pid_, SIGTERM);
    // Starts at -1 so that the 0 expected below has to come from the wait.
    int code = -1;
    ASSERT_TRUE(platform::WaitProcess(pid_, std::chrono::seconds(30), &code));
    EXPECT_EQ(code, 0) << Output();
    EXPECT_EQ(Settings(), before_);
    EXPECT_FALSE(std::filesystem::exists(folders_.Root() + "/program/system_proxy.json"));
}

}  // namespace
