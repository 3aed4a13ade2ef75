// The check that a secret reached no log: every file below a folder is read, and none holds the
// secret, plain or enciphered with the built-in service key (as the service's answers carry it).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "services/ciphers.h"

namespace tarvel::testing {

// Expects no file below folder to hold secret in either form; returns how many files were read.
inline size_t ExpectSecretInNoFile(const std::string& folder, const std::string& secret) {
    const std::string enciphered = services::HexXorEncode(secret, services::ServiceKey());
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
        EXPECT_EQ(text.find(enciphered), std::string::npos) << entry.path();
    }
    return files;
}

}  // namespace tarvel::testing
