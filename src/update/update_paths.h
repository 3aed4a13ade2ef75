// The names the self-update uses inside the program folder.
#pragma once

#include <string>

namespace tarvel::update {

// Downloads and extracted files wait here until they are placed; removed at the next start.
inline constexpr const char* kTempFolderName = "autoTemp";
// The record of the last installation, in the program folder.
inline constexpr const char* kMoveRecordName = "move.xml";
// A replaced file is moved aside under its name plus this suffix until the next start.
inline constexpr const char* kAsideSuffix = "_tmp";

// programFolder ends in "/"; so does the result.
inline std::string TempFolderOf(const std::string& programFolder) {
    return programFolder + kTempFolderName + "/";
}

}  // namespace tarvel::update
