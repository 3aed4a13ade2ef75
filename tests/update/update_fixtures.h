// Test helpers for the self-update: files, and ZIP packages made with libzip.
#pragma once

#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace tarvel::testing {

// Writes content to path, making the folders on the way; mode is applied when not 0.
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0);
// The whole file, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Every file and folder below folder as "relative/path" (folders end in "/"), sorted; with
// the content's digest after a space for files, so a comparison sees every change.
std::vector<std::string> Snapshot(const std::string& folder);

struct ZipItem {
    std::string name;
    std::string content;
    bool executable = false;  // marked 0755 in the archive (otherwise 0644)
    bool folder = false;      // a folder item (name ends in "/")
};
// Makes a ZIP archive at path (folders on the way made) holding the items in order, deflated.
void MakeZip(const std::string& path, const std::vector<ZipItem>& items);

// Lower-case hex MD5 of a text.
std::string Md5Of(const std::string& text);

}  // namespace tarvel::testing
