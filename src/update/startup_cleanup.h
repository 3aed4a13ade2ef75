// What an update leaves behind, removed at the next start of the program.
#pragma once

#include <string>

namespace tarvel::update {

// For every file below the temporary folder (names starting with "." skipped), relative path cut
// at its first ".zip": removes program folder + that path + "_tmp" (an open file can be unlinked,
// so nothing waits for a reboot). Then removes the temporary folder with all its content.
// Failures are logged; the program starts regardless.
void CleanUpAfterUpdate(const std::string& programFolder);

}  // namespace tarvel::update
