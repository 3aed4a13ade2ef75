/*
 * Checks the netsh command lines built for the firewall rules, and what happens when no runner is
 * given. A recording runner takes the place of the one that would execute them, so the tests
 * compare plain strings in call order. The last test passes an empty runner instead and reads the
 * result from a real log file.
 */
#include "services/firewall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "services/logger.h"
#include "support/temp_folder.h"

namespace tarvel::services {
namespace {

// The returned runner holds a pointer to this object, so the recorder must outlive it and stay in
// place.
struct CRecordingRunner {
    std::vector<std::string> commands;
    FirewallRunner Runner() {
        return [this](const std::string& command) { commands.push_back(command); };
    }
};

TEST(FirewallRules, SixCommandsForBothProgramsInOrder) {
    CRecordingRunner recorder;
    AddFirewallRules(recorder.Runner(), "/home/ann/.local/opt/tarvel/");
    // Each program's delete comes before its two adds; the other way round it would remove the
    // rules just added, as they share one name.
    const std::vector<std::string> expected = {
        R"(netsh advfirewall firewall delete rule name="tarvel_tarvel")",
        R"(netsh advfirewall firewall add rule name="tarvel_tarvel" dir=in action=allow program="/home/ann/.local/opt/tarvel/tarvel.exe")",
        R"(netsh advfirewall firewall add rule name="tarvel_tarvel" dir=out action=allow program="/home/ann/.local/opt/tarvel/tarvel.exe")",
        R"(netsh advfirewall firewall delete rule name="tarvel_crashreport")",
        R"(netsh advfirewall firewall add rule name="tarvel_crashreport" dir=in action=allow program="/home/ann/.local/opt/tarvel/crashreport.exe")",
        R"(netsh advfirewall firewall add rule name="tarvel_crashreport" dir=out action=allow program="/home/ann/.local/opt/tarvel/crashreport.exe")",
    };
    EXPECT_EQ(recorder.commands, expected);
}

TEST(FirewallRules, ProgramFolderByDefaultAndSameCommandsEveryRun) {
    platform::SetProgramFolderForTesting("/opt/my tarvel");
    CRecordingRunner first, second;
    AddFirewallRules(first.Runner());
    AddFirewallRules(second.Runner());
    // Called before the ASSERT, because a failing ASSERT leaves the test at once and would skip
    // this call.
    platform::SetProgramFolderForTesting("");
    ASSERT_EQ(first.commands.size(), 6u);
    EXPECT_EQ(
        first.commands[1],
        R"(netsh advfirewall firewall add rule name="tarvel_tarvel" dir=in action=allow program="/opt/my tarvel/tarvel.exe")");
    // A second start deletes each rule before adding it again: no duplicates pile up.
    EXPECT_EQ(second.commands, first.commands);
}

TEST(FirewallRules, FolderThatWouldBreakTheQuotingRunsNothing) {
    // The first folder closes the quoted path and adds arguments of its own; the second breaks the
    // command line in two. Both the command list and the runner must stay empty.
    for (const std::string folder : {"/opt/a\" dir=in action=allow program=\"/bin/", "/opt/new\nline/"}) {
        CRecordingRunner recorder;
        AddFirewallRules(recorder.Runner(), folder);
        EXPECT_TRUE(recorder.commands.empty()) << folder;
        EXPECT_TRUE(FirewallRuleCommands(folder).empty()) << folder;
    }
}

TEST(FirewallRules, PlatformRunnerLogsOneInfoLine) {
    const tarvel::testing::CTempFolder folder;
    log::Start(folder.WithoutSlash());
    AddFirewallRules({}, "/opt/tarvel/");
    log::Flush();
    std::ifstream in(log::CurrentFile());
    // The file name is asked for while the logger runs, and the flush before it puts the line on
    // disk.
    log::Stop();
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Linux has no per-program firewall"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tarvel::services
