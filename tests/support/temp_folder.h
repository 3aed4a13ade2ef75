// A fresh folder under the system's temporary folder for one test, removed with all it holds.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace tarvel::testing {

class CTempFolder {
public:
    CTempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvel-test-XXXXXX").string();
        if (::mkdtemp(pattern.data())) {
            path_ = pattern + "/";
        } else {
            ADD_FAILURE() << "no temporary folder: " << std::strerror(errno);
        }
    }
    ~CTempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    // Ends in "/"; empty when no folder could be made.
    const std::string& Path() const { return path_; }
    // The same without the last "/", as an environment variable or a join with "/" wants it.
    std::string WithoutSlash() const { return path_.empty() ? path_ : path_.substr(0, path_.size() - 1); }
    std::string File(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

}  // namespace tarvel::testing
