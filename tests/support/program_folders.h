// For tests that start the installed program as a process of its own: a temporary folder holding
// "program/" with copies of the program and its libraries, and the program's own per-user folders
// "runtime/" (0700, the instance lock and socket), "state/" and "cache/". Removed with all it holds.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "support/temp_folder.h"

namespace tarvel::testing {

class CProgramFolders {
public:
    explicit CProgramFolders(std::initializer_list<const char*> files = {"tarvel", "libtarvelProxy.so",
                                                                          "libhttpServer.so"}) {
        namespace fs = std::filesystem;
        if (temp_.Path().empty()) return;
        for (const char* sub : {"program", "runtime", "state", "cache"}) fs::create_directories(temp_.File(sub));
        fs::permissions(temp_.File("runtime"), fs::perms::owner_all, fs::perm_options::replace);
        for (const char* file : files) {
            fs::copy_file(std::string(TARVEL_BIN_DIR) + "/" + file, temp_.File("program/") + file);
        }
    }

    // The folder holding them all, without a last "/".
    std::string Root() const { return temp_.WithoutSlash(); }

    // Points this process's environment, and so the programs it starts, at the per-user folders,
    // with the local address on loopback.
    void UseItsUserFolders() const {
        ::setenv("XDG_RUNTIME_DIR", (Root() + "/runtime").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (Root() + "/state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (Root() + "/cache").c_str(), 1);
        ::setenv("TARVEL_LOCAL_IP", "127.0.0.1", 1);
    }

private:
    CTempFolder temp_;
};

}  // namespace tarvel::testing
