// Firewall rules that let the client and its crash reporter through. The rule commands are the
// Windows firewall's; on Linux there is no per-program firewall, so the platform's runner only
// notes that and runs nothing. Tests hand in a runner that records the commands.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarvel::services {

// Receives one command text; runs it and waits for it (exit status ignored).
using FirewallRunner = std::function<void(const std::string& command)>;

// Rule base name and the programs of the rule set, in order.
inline constexpr const char* kFirewallRuleBase = "tarvel";
const std::vector<std::string>& FirewallPrograms();  // "tarvel.exe", "crashreport.exe"

// For each program: delete the rule "tarvel_<program without .exe>", then add it for incoming
// and for outgoing traffic with program = programFolder + program. Empty when the folder holds
// a double quote or a control character, which would break out of the quoted path.
std::vector<std::string> FirewallRuleCommands(const std::string& programFolder);

// The runner of this platform: the first command it receives logs one INFO line saying that
// Linux has no per-program firewall; no command is run.
FirewallRunner MakePlatformFirewallRunner();

// Hands every rule command, in order, to runner (empty: MakePlatformFirewallRunner()), each
// after the previous one returned. programFolder empty: platform::ProgramFolder().
void AddFirewallRules(const FirewallRunner& runner = {}, const std::string& programFolder = {});

}  // namespace tarvel::services
