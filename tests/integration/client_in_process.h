// Set-up shared by the tests that run the client's model inside the test process against the
// simulated service: a temporary program folder holding the two run-time libraries, and the
// simulator with the client's environment pointing at it (relays offered on loopback).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "sim_launcher.h"

namespace tarvel::testing {

// A fresh folder named after prefix and this process, made the program folder.
inline std::filesystem::path MakeProgramFolder(const std::string& prefix) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / (prefix + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const char* lib : {"libtarvelProxy.so", "libhttpServer.so"}) {
        fs::copy_file(fs::path(TARVEL_BIN_DIR) / lib, folder / lib, fs::copy_options::overwrite_existing);
    }
    platform::SetProgramFolderForTesting(folder.string() + "/");
    return folder;
}

// Starts the simulator and points the client at it; false with the reason when it did not start.
inline bool StartSimForClient(sim::CSimProcess& sim, std::string* error) {
    if (!sim.Start({}, error)) return false;
    ::setenv("TARVEL_API_HOST", sim.Api().c_str(), 1);
    ::setenv("TARVEL_CA_FILE", sim.Ca().c_str(), 1);
    ::setenv("TARVEL_LOCAL_IP", "127.0.0.1", 1);
    return true;
}

}  // namespace tarvel::testing
