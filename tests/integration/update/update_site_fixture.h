// The simulated service with an update site: a folder of the test whose files the simulator
// serves under "/update/" over HTTPS and plain HTTP. One per test suite.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "sim_fixture.h"

namespace tarvel::testing {

class CUpdateSiteFixture : public CSimFixture {
public:
    static void SetUpTestSuite() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvel-update-site-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        site_ = pattern + "/";
        StartSim({"--update-dir", site_});
    }
    static void TearDownTestSuite() {
        CSimFixture::TearDownTestSuite();
        std::error_code ec;
        std::filesystem::remove_all(site_, ec);
    }

protected:
    // Ends in "/".
    static inline std::string site_;
};

}  // namespace tarvel::testing
