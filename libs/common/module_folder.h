// Where a plugin library lives: it reads its settings from the config.dat beside its own file,
// since it knows nothing else of the program that loaded it.
#pragma once

#include <cstddef>
#include <string>

namespace tarvel::common {

// config.dat holds a few short sections; what lies beyond this is not read.
inline constexpr size_t kMaxSettingsRead = 64 * 1024;

// The folder of the file (library or program) that holds address, with a final "/"; "./" when
// it cannot be found. Pass the address of a function of the calling library.
std::string ModuleFolder(const void* address);

// The first limit bytes of a file ("" when it cannot be read).
std::string ReadFileHead(const std::string& path, size_t limit = kMaxSettingsRead);

}  // namespace tarvel::common
