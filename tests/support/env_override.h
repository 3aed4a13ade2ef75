// Sets an environment variable for one scope and restores what it was (or removes it) afterwards.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace tarvel::testing {

class CEnvOverride {
public:
    // value nullopt: the variable is removed for the scope.
    CEnvOverride(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~CEnvOverride() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    CEnvOverride(const CEnvOverride&) = delete;
    CEnvOverride& operator=(const CEnvOverride&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace tarvel::testing
