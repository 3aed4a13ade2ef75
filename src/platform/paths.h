// Where the program's files live.
#pragma once

#include <string>

namespace tarvel::platform {

// Folder of the running executable, with a final "/". Tests may point it elsewhere.
std::string ProgramFolder();
void SetProgramFolderForTesting(const std::string& folder);

// Full path of the running executable (/proc/self/exe), empty when it cannot be read.
std::string ExecutablePath();

// Per-user runtime folder: $XDG_RUNTIME_DIR, else /tmp/tarvel-UID created 0700 and checked to be
// owned by this user and not open to others. Empty when no safe folder can be had.
std::string RuntimeFolder();

// ${XDG_STATE_HOME:-~/.local/state}/tarvel, ${XDG_CACHE_HOME:-~/.cache}/tarvel (not created).
std::string StateFolder();
std::string CacheFolder();

// Creates the folder and its parents; true when it exists afterwards.
bool MakeFolders(const std::string& folder, unsigned mode = 0755);

}  // namespace tarvel::platform
