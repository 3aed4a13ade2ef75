/*
 * Turns the manifest's XML into a Manifest and holds the text rules for its paths. ParseManifest
 * stores each path unchecked, so a caller has to apply IsSafeRelativePath or IsSafeFilePath itself
 * before using one on disk.
 */
#include "update/manifest.h"

#include <algorithm>
#include <cctype>
#include <pugixml.hpp>

#include "services/encodings.h"

namespace tarvel::update {

bool ParseManifest(const std::string& text, Manifest* manifest) {
    *manifest = Manifest();
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)) return false;
    const pugi::xml_node root = doc.child("update");
    if (!root) return false;

    manifest->url = root.child_value("url");
    for (pugi::xml_node file = root.child("file"); file; file = file.next_sibling("file")) {
        ManifestEntry entry;
        entry.md5 = file.attribute("md5").value();
        // Lower case matches the digits FileMd5 writes. The unsigned char parameter matters:
        // std::tolower is undefined for negative values.
        std::transform(entry.md5.begin(), entry.md5.end(), entry.md5.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        entry.path = file.attribute("path").value();
        manifest->files.push_back(std::move(entry));
    }
    int index = 0;
    // With fewer than three elements the remaining texts stay empty.
    for (pugi::xml_node t = root.child("text"); t && index < 3; t = t.next_sibling("text"), ++index) {
        manifest->texts[index] = services::WideToUtf8(services::UnescapeU(t.attribute("version_name").value()));
    }
    return true;
}

bool IsSafeRelativePath(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    if (path[0] == '/' || path[0] == '\\') return false;
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) end = path.size();
        // Whole parts are compared: "a\..\b" splits into "a", ".." and "b" and is refused, while
        // "a..b" is a single part and passes.
        if (path.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

bool IsSafeFilePath(const std::string& path) {
    if (!IsSafeRelativePath(path)) return false;
    const size_t slash = path.find_last_of("/\\");
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    // "res/" leaves an empty last part and "res/." leaves "."; both name a folder.
    return !last.empty() && last != ".";
}

std::string ToSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string InstalledName(const std::string& entryPath) {
    // "res\notes.txt.zip" has 17 characters and gives the first 13, "res\notes.txt"; the ending
    // itself is not looked at.
    return entryPath.size() > 4 ? entryPath.substr(0, entryPath.size() - 4) : std::string();
}

}  // namespace tarvel::update
