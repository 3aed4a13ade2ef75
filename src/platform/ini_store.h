// The INI file core shared by the settings files and the machine store. Every call reads or
// updates the file on disk at that moment; nothing is cached.
//
// Reading: "[section]" lines open a section; "key=value" lines inside it hold values. Section and
// key names compare case-insensitively (ASCII); blanks around names and values are dropped, one
// pair of matching quotes around a value is removed, LF and CRLF files read the same.
// Writing: the change is made on a copy of the current text, written to a temporary file beside the
// target and renamed over it, all under an advisory lock (flock on path + ".lock"), so concurrent
// writers in several processes never lose each other's keys and readers never see a half file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vocabulary/result.h"

namespace tarvel::platform {

// One key to set (value) or remove (nullopt).
struct IniChange {
    std::string section, key;
    std::optional<std::string> value;
};

class CIniStore {
public:
    explicit CIniStore(std::string path) : path_(std::move(path)) {}

    // Mode of a file this store creates. With force, every write also gives the file this mode
    // (files holding credentials stay 0600 even if an older copy was more open); otherwise an
    // existing file keeps its mode and a new one gets mode & ~umask.
    void SetFileMode(unsigned mode, bool force) {
        mode_ = mode;
        forceMode_ = force;
    }

    // nullopt when the file, the section or the key is missing.
    std::optional<std::string> Read(std::string_view section, std::string_view key) const;
    // Sets the key (adding the section and key when missing). Failed, with the reason, when the
    // file cannot be written.
    vocabulary::Result Write(std::string_view section, std::string_view key, std::string_view value);
    // Makes all the changes, in order, in one write: the file gets all of them or none.
    vocabulary::Result WriteAll(const std::vector<IniChange>& changes);
    // Removes the key; Ok when it is absent afterwards.
    vocabulary::Result Remove(std::string_view section, std::string_view key);

    const std::string& Path() const { return path_; }

private:
    vocabulary::Result Update(const std::vector<IniChange>& changes);

    std::string path_;
    unsigned mode_ = 0644;
    bool forceMode_ = false;
};

// The text rules on their own: the value of section/key in an INI text, and the text with
// section/key set to *value (removed when value is null). Line endings follow the text's own
// (CRLF when it has any), LF for a new text.
std::optional<std::string> IniLookup(std::string_view text, std::string_view section, std::string_view key);
std::string IniUpdate(std::string_view text, std::string_view section, std::string_view key,
                      const std::string_view* value);

}  // namespace tarvel::platform
