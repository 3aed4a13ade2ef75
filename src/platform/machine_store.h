// The machine store: small values kept for the whole installation, in an INI file at
// ${XDG_STATE_HOME:-~/.local/state}/tarvel/machine.ini (section = key path, key = value name).
#pragma once

#include <optional>
#include <string>

namespace tarvel::platform {

std::string MachineStorePath();

// nullopt when the store or the value is missing.
std::optional<std::string> ReadMachineValue(const std::string& keyPath, const std::string& name);
// Creates the folder and the file (0600) when needed; false when it cannot.
bool WriteMachineValue(const std::string& keyPath, const std::string& name, const std::string& value);
bool RemoveMachineValue(const std::string& keyPath, const std::string& name);

}  // namespace tarvel::platform
