// An INI file whose section names, key names and values are all stored hex-XOR enciphered under a
// key ("user.ini"). Names encipher deterministically, so lookups need no index. The file is created
// 0600 and kept 0600 on every write because it holds credentials.
#pragma once

#include <string>
#include <vector>

namespace tarvel::services {

class CCipherIniFile {
public:
    // fileName: resolved against the program folder on every access (a name starting with "/" is
    // taken as it is).
    CCipherIniFile(std::string fileName, std::string key);

    // def when the key is missing; an empty text read stays empty; a stored value that is not
    // valid hex reads as an empty text.
    std::string ReadValue(const std::string& section, const std::string& key, const std::string& def = {}) const;
    // False (and logged) when the file could not be written; it then stays as it was.
    bool WriteValue(const std::string& section, const std::string& key, const std::string& value);
    struct Value {
        std::string section, key, value;
    };
    // All the values in one write: the file gets all of them or none.
    bool WriteValues(const std::vector<Value>& values);
    std::string Path() const;

private:
    std::string fileName_;
    std::string key_;
};

}  // namespace tarvel::services
