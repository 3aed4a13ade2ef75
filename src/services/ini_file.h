// INI files of the program folder ("config.dat", "user.ini"). Every call reads or updates the file
// on disk at that moment; nothing is cached. Reading accepts LF and CRLF; every change is written
// to a temporary file and renamed into place under an advisory lock (flock on path + ".lock"), so
// concurrent writers in several processes lose nothing. Text is UTF-8.
#pragma once

#include <string>

namespace tarvel::services {

class CIniFile {
public:
    // absolute: name is a full path; otherwise it is resolved against the program folder.
    CIniFile(bool absolute, const std::string& name);
    virtual ~CIniFile() = default;

    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // Leading optional sign and decimal digits; def when the key is missing.
    int ReadInt(const std::string& section, const std::string& key, int def) const;
    // The text read (def as text when missing) parsed as a floating-point number and truncated:
    // "123abc" gives 123, "1e3" gives 1000.
    unsigned ReadUInt(const std::string& section, const std::string& key, unsigned def) const;
    // False (and logged) when the file could not be written; it then stays as it was.
    bool WriteString(const std::string& section, const std::string& key, const std::string& value);
    bool WriteInt(const std::string& section, const std::string& key, int value);
    bool WriteUInt(const std::string& section, const std::string& key, unsigned value);
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    static constexpr unsigned kCreateMode = 0644;  // a file this object creates
};

}  // namespace tarvel::services
