/*
 * Keeps string values in one INI file by handing each call to a fresh CIniStore, so the path
 * follows the environment at that moment and no state is held here.
 */
#include "platform/machine_store.h"

#include "platform/ini_store.h"
#include "platform/paths.h"

namespace tarvel::platform {
namespace {
CIniStore Store() {
    CIniStore store(MachineStorePath());
    // Without force, 0600 applies when the file is created; an existing file keeps its mode.
    store.SetFileMode(0600, false);
    return store;
}
}  // namespace

std::string MachineStorePath() { return StateFolder() + "/machine.ini"; }

std::optional<std::string> ReadMachineValue(const std::string& keyPath, const std::string& name) {
    return Store().Read(keyPath, name);
}

bool WriteMachineValue(const std::string& keyPath, const std::string& name, const std::string& value) {
    if (!MakeFolders(StateFolder(), 0700)) return false;
    return Store().Write(keyPath, name, value).IsOk();
}

bool RemoveMachineValue(const std::string& keyPath, const std::string& name) {
    return Store().Remove(keyPath, name).IsOk();
}

}  // namespace tarvel::platform
