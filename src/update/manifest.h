// The update manifest the service publishes, and the rules for the relative paths it names.
//
//   <update>
//     <url>https://host/update/</url>
//     <file md5="..." path="res\notes.txt.zip" zip="1"/>   (any number, in order)
//     <text version_name="V1.0.0.6"/>                       (the first three are shown)
//   </update>
#pragma once

#include <string>
#include <vector>

namespace tarvel::update {

struct ManifestEntry {
    std::string md5;   // lower-cased
    std::string path;  // as published: a ZIP archive on the server, backslash-separated
};

struct Manifest {
    std::string url;                   // base URL every entry's path is appended to
    std::vector<ManifestEntry> files;  // in manifest order
    std::string texts[3];              // "version_name" of the first three "text" elements, unescaped
};

// False when the text is not well-formed XML or has no "update" root element.
bool ParseManifest(const std::string& text, Manifest* manifest);

// A relative path that stays inside the folder it is taken against: not empty, not absolute
// ("/", "\", a drive letter), no ".." part, no NUL. Both separators count.
bool IsSafeRelativePath(const std::string& path);

// IsSafeRelativePath, and it names a file: its last part is neither empty nor ".".
bool IsSafeFilePath(const std::string& path);

// The path with backslashes turned into "/" (the local and URL form).
std::string ToSlashes(std::string path);

// The installed file of an entry: its path without the last four characters (normally ".zip");
// empty when the path is not longer than that.
std::string InstalledName(const std::string& entryPath);

}  // namespace tarvel::update
