/*
 * Checks that environment variables replace the API and site hosts, and what is returned when they
 * are unset.
 */
#include "services/settings.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/env_override.h"

namespace tarvel::services {
namespace {

using tarvel::testing::CEnvOverride;

TEST(Settings, EnvironmentOverridesHosts) {
    {
        const CEnvOverride api("TARVEL_API_HOST", "127.0.0.1:8443");
        const CEnvOverride site("TARVEL_SITE_HOST", "site.test");
        EXPECT_EQ(ApiHost(), "127.0.0.1:8443");
        EXPECT_EQ(DefaultSiteHost(), "site.test");
    }
    // The variables are removed, not just left alone, so values from the caller's environment
    // cannot hide the built-in defaults.
    const CEnvOverride api("TARVEL_API_HOST", std::nullopt);
    const CEnvOverride site("TARVEL_SITE_HOST", std::nullopt);
    EXPECT_EQ(ApiHost(), "");
    EXPECT_EQ(DefaultSiteHost(), "www.tarvel.example");
    EXPECT_EQ(Version(), "1.0.0.5");
}

}  // namespace
}  // namespace tarvel::services
