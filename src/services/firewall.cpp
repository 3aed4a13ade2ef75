/*
 * Builds netsh commands that open the firewall for a fixed set of programs and passes them one at
 * a time to a runner. AddFirewallRules picks the folder and the runner and FirewallRuleCommands
 * builds the texts; an empty list means the folder was refused, and no runner is called.
 */
#include "services/firewall.h"

#include <memory>

#include "platform/paths.h"
#include "services/logger.h"

namespace tarvel::services {
namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

bool SafeInQuotes(const std::string& text) {
    // Bytes are taken as unsigned so that UTF-8 bytes from 0x80 up are not mistaken for control
    // characters.
    for (const unsigned char c : text) {
        if (c == '"' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

const std::vector<std::string>& FirewallPrograms() {
    static const std::vector<std::string> programs = {"tarvel.exe", "crashreport.exe"};
    return programs;
}

std::vector<std::string> FirewallRuleCommands(const std::string& programFolder) {
    if (!SafeInQuotes(programFolder)) return {};
    const std::string prefix = "netsh advfirewall firewall ";
    std::vector<std::string> commands;
    for (const std::string& program : FirewallPrograms()) {
        // Cuts the last four characters, so every program name must end in an extension like
        // ".exe": "crashreport.exe" gives "tarvel_crashreport".
        const std::string rule =
            Quoted(std::string(kFirewallRuleBase) + "_" + program.substr(0, program.size() - 4));
        // Joined without a separator, so the folder has to end with one.
        const std::string path = Quoted(programFolder + program);
        // Deleting first keeps repeated runs from piling up rules of the same name.
        commands.push_back(prefix + "delete rule name=" + rule);
        commands.push_back(prefix + "add rule name=" + rule + " dir=in action=allow program=" + path);
        commands.push_back(prefix + "add rule name=" + rule + " dir=out action=allow program=" + path);
    }
    return commands;
}

FirewallRunner MakePlatformFirewallRunner() {
    // Shared because copying a std::function copies its target; all copies then see one flag.
    auto logged = std::make_shared<bool>(false);
    return [logged](const std::string&) {
        if (*logged) return;
        *logged = true;
        TARVEL_LOG(log::kInfo,
                   "Linux has no per-program firewall: no rules added for tarvel and crashreport");
    };
}

void AddFirewallRules(const FirewallRunner& runner, const std::string& programFolder) {
    const std::string folder = programFolder.empty() ? platform::ProgramFolder() : programFolder;
    const std::vector<std::string> commands = FirewallRuleCommands(folder);
    if (commands.empty()) {
        TARVEL_LOG(log::kWarn, "firewall rules skipped: the program folder cannot be quoted");
        return;
    }
    const FirewallRunner run = runner ? runner : MakePlatformFirewallRunner();
    for (const std::string& command : commands) run(command);
}

}  // namespace tarvel::services
