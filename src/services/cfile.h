// Reads a whole file of the program folder.
#pragma once

#include <string>

namespace tarvel::services {

class CFile {
public:
    // absolute: name is a full path; otherwise it is resolved against the program folder.
    CFile(bool absolute, const std::string& name);
    virtual ~CFile() = default;

    // The whole content, or an empty text when the file cannot be opened.
    std::string ReadAll() const;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace tarvel::services
