#include "services/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "../platform/test_support.h"

namespace tarvel::services {
namespace {

using testing_support::CEnvOverride;
using testing_support::CTempFolder;
using testing_support::ReadFileText;
using testing_support::WriteFileText;

bool HaveProgram(const char* name) {
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// A home folder of its own, with XDG_CONFIG_HOME unset unless a test sets it.
class AutostartTest : public ::testing::Test {
protected:
    CTempFolder home_;
    CEnvOverride homeVar_{"HOME", home_.Path()};
    CEnvOverride configVar_{"XDG_CONFIG_HOME", ""};
};

TEST_F(AutostartTest, EntryLivesUnderTheConfigHome) {
    const struct {
        std::string configHome;
        std::string expected;
    } cases[] = {
        {"", home_.Path() + "/.config/autostart/tarvel.desktop"},
        {home_.Path() + "/cfg", home_.Path() + "/cfg/autostart/tarvel.desktop"},
        // A relative XDG_CONFIG_HOME is not valid and is ignored.
        {"relative/cfg", home_.Path() + "/.config/autostart/tarvel.desktop"},
    };
    for (const auto& c : cases) {
        CEnvOverride config("XDG_CONFIG_HOME", c.configHome);
        EXPECT_EQ(AutostartEntryPath(), c.expected) << "XDG_CONFIG_HOME=" << c.configHome;
    }
}

TEST_F(AutostartTest, EnableWritesAnEntryAndDisableRemovesIt) {
    CEnvOverride config("XDG_CONFIG_HOME", home_.Path() + "/cfg");  // a folder that does not exist yet
    EXPECT_FALSE(IsAutostartEnabled());
    const auto enabled = EnableAutostart("/usr/bin/tarvel");
    ASSERT_TRUE(enabled) << enabled.Error();
    EXPECT_TRUE(IsAutostartEnabled());
    const std::string text = ReadFileText(AutostartEntryPath());
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nExec=/usr/bin/tarvel\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nTryExec=/usr/bin/tarvel\n"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(AutostartEntryPath() + ".new"));
    if (HaveProgram("desktop-file-validate")) {
        EXPECT_EQ(std::system(("desktop-file-validate '" + AutostartEntryPath() + "'").c_str()), 0);
    }

    const auto disabled = DisableAutostart();
    ASSERT_TRUE(disabled) << disabled.Error();
    EXPECT_FALSE(std::filesystem::exists(AutostartEntryPath()));
    EXPECT_FALSE(IsAutostartEnabled());
    EXPECT_TRUE(DisableAutostart().IsOk()) << "nothing to remove is not a failure";
}

TEST_F(AutostartTest, DesktopsOwnSwitchCountsAsOff) {
    const struct {
        const char* text;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=tarvel\n", true},
        {"[Desktop Entry]\nExec=tarvel\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=tarvel\nHidden = true\n", false},
        {"[Desktop Entry]\nExec=tarvel\nHidden=false\n", true},
        {"[Desktop Entry]\nExec=tarvel\nX-GNOME-Autostart-enabled=false\n", false},
        // Keys of another group do not belong to the entry.
        {"[Desktop Entry]\nExec=tarvel\n[Desktop Action x]\nHidden=true\n", true},
    };
    std::filesystem::create_directories(home_.Path() + "/.config/autostart");
    for (const auto& c : cases) {
        WriteFileText(AutostartEntryPath(), c.text);
        EXPECT_EQ(IsAutostartEnabled(), c.enabled) << c.text;
    }
}

TEST_F(AutostartTest, UnwritableConfigFolderIsReported) {
    WriteFileText(home_.File("file"), "not a folder");
    CEnvOverride config("XDG_CONFIG_HOME", home_.File("file"));
    const auto refused = EnableAutostart("/usr/bin/tarvel");
    EXPECT_FALSE(refused);
    EXPECT_NE(refused.Error().find(home_.File("file")), std::string::npos) << refused.Error();
    EXPECT_FALSE(IsAutostartEnabled());
}

TEST(AutostartProgram, LauncherComesBeforeThisExecutable) {
    {
        CEnvOverride launcher("TARVEL_LAUNCHER", "/usr/bin/tarvel");
        EXPECT_EQ(AutostartProgram(), "/usr/bin/tarvel");
    }
    {
        CEnvOverride launcher("TARVEL_LAUNCHER", "");
        EXPECT_EQ(AutostartProgram(), std::filesystem::read_symlink("/proc/self/exe").string());
    }
}

// Expected values worked out by hand from the desktop entry rules: quote an argument holding a
// reserved character, escape " ` $ \ inside the quotes, double every %, then apply the string
// escapes of a value (so one backslash in the path ends up as four).
TEST(DesktopExecArgument, QuotesAsTheDesktopEntryRulesSay) {
    const struct {
        std::string argument;
        std::string expected;
    } cases[] = {
        {"/usr/bin/tarvel", "/usr/bin/tarvel"},
        {"/home/a b/.local/opt/tarvel/tarvel", "\"/home/a b/.local/opt/tarvel/tarvel\""},
        {"/home/100%/tarvel", "/home/100%%/tarvel"},
        {"/home/x$y/t", "\"/home/x\\\\$y/t\""},
        {"/home/say \"hi\"/t", "\"/home/say \\\\\"hi\\\\\"/t\""},
        {"/home/back\\slash/t", "\"/home/back\\\\\\\\slash/t\""},
        {"/home/it's/t", "\"/home/it's/t\""},
    };
    for (const auto& c : cases) EXPECT_EQ(DesktopExecArgument(c.argument), c.expected) << c.argument;
}

// The desktop itself reads the entry: gio (GLib's launcher, as GNOME and others use it) starts the
// program named in an entry written for a folder with awkward characters.
TEST_F(AutostartTest, DesktopLauncherStartsTheProgramOfTheEntry) {
    if (!HaveProgram("gio")) GTEST_SKIP() << "gio is not installed";
    // No "%" here: GLib looks for the program before it undoes the "%%" escape, so it cannot
    // start a program from such a folder (the quoting table above covers "%").
    const std::string folder = home_.Path() + "/a b $c \"d\" `e` it's";
    std::filesystem::create_directories(folder);
    const std::string program = folder + "/tarvel";
    const std::string marker = home_.File("started");
    WriteFileText(program, "#!/bin/sh\necho started > '" + marker + "'\n");
    ::chmod(program.c_str(), 0755);
    const auto enabled = EnableAutostart(program);
    ASSERT_TRUE(enabled) << enabled.Error();
    ASSERT_EQ(std::system(("gio launch '" + AutostartEntryPath() + "' >/dev/null 2>&1").c_str()), 0);
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(ReadFileText(marker), "started\n");
}

}  // namespace
}  // namespace tarvel::services
