// The installed program's window under Xvfb and the system proxy settings a killed run left: the
// next start puts them back, logs it and says it in a toast; SIGTERM closes the window through
// its own exit. The settings live in a private store (gsettings on a key file, kioslaverc) under
// a temporary XDG_CONFIG_HOME.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/client/xvfb_display.h"
#include "forwarding/system_proxy.h"
#include "platform/command.h"
#include "platform/process.h"
#include "services/ini_file.h"
#include "support/env_override.h"
#include "support/program_folders.h"
#include "support/proxy_settings.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace {

using namespace tarvel;
using tarvel::testing::WaitUntil;

class WindowSystemProxy : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        ASSERT_TRUE(xvfb_.Start()) << "no Xvfb display";
        ::setenv("DISPLAY", xvfb_.Display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        folders_.UseItsUserFolders();
        ::setenv("TARVEL_API_HOST", "127.0.0.1:9", 1);  // no service: the window still opens
    }
    void TearDown() override {
        if (pid_ > 0 && platform::ProcessExists(pid_)) {
            platform::KillProcess(pid_);
            platform::WaitProcess(pid_, std::chrono::seconds(5));
        }
        xvfb_.Stop();
    }
    std::string Logs() const {
        std::string all;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folders_.Root() + "/program/log", ec)) {
            all += tarvel::testing::FileOrAbsent(entry.path());
        }
        return all;
    }

    tarvel::testing::CProgramFolders folders_;
    tarvel::testing::CXvfb xvfb_;
    tarvel::testing::CTempFolder config_;
    tarvel::testing::CEnvOverride configHome_{"XDG_CONFIG_HOME", config_.WithoutSlash()};
    tarvel::testing::CEnvOverride backend_{"GSETTINGS_BACKEND", "keyfile"};
    tarvel::testing::CEnvOverride bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    pid_t pid_ = -1;
};

TEST_F(WindowSystemProxy, TheNextStartPutsBackWhatAKilledRunLeftAndSigtermClosesTheWindow) {
    ASSERT_TRUE(platform::RunProgram("gsettings", {"set", "org.gnome.system.proxy", "mode", "'auto'"}).Succeeded());
    const std::string before = tarvel::testing::ProxySettingsText(config_.WithoutSlash());
    {
        // What a run killed while the switch was on leaves: our settings, and the user's saved
        // in the program folder.
        forwarding::CSystemProxy left(forwarding::SystemProxyPlaces::ForProgramFolder(folders_.Root() + "/program/"));
        ASSERT_TRUE(left.On("30123").result);
    }
    ASSERT_EQ(tarvel::testing::GsettingsGet("org.gnome.system.proxy.socks", "port"), "30123");

    platform::SpawnOptions options;
    options.nullStdin = true;
    pid_ = platform::SpawnProcess(folders_.Root() + "/program/tarvel", {}, options);
    ASSERT_GT(pid_, 0);
    EXPECT_TRUE(WaitUntil([&] { return tarvel::testing::ProxySettingsText(config_.WithoutSlash()) == before; }))
        << tarvel::testing::ProxySettingsText(config_.WithoutSlash());
    EXPECT_TRUE(WaitUntil([&] {
        return Logs().find("toast: The last run ended while a port was the system proxy; the previous settings were "
                           "put back: GNOME settings, KDE settings and environment file ") != std::string::npos;
    })) << Logs();
    EXPECT_NE(Logs().find("the last run ended while a port was the system proxy; put back"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(folders_.Root() + "/program/system_proxy.json"));

    // Once the window is up (it records its id), SIGTERM ends it through its own exit.
    ASSERT_TRUE(WaitUntil([&] {
        return services::CIniFile(true, folders_.Root() + "/program/config.dat").ReadUInt("LOGIN", "H", 0) != 0;
    })) << "no window";
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    int code = -1;
    ASSERT_TRUE(platform::WaitProcess(pid_, std::chrono::seconds(20), &code)) << "SIGTERM did not end the window";
    EXPECT_EQ(code, 0);
    EXPECT_NE(Logs().find("SIGTERM received: closing"), std::string::npos) << Logs();
}

}  // namespace
