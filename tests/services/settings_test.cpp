#include "services/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarvel::services {
namespace {

TEST(Settings, EnvironmentOverridesHosts) {
    ::setenv("TARVEL_API_HOST", "127.0.0.1:8443", 1);
    ::setenv("TARVEL_SITE_HOST", "site.test", 1);
    EXPECT_EQ(ApiHost(), "127.0.0.1:8443");
    EXPECT_EQ(DefaultSiteHost(), "site.test");
    ::unsetenv("TARVEL_API_HOST");
    ::unsetenv("TARVEL_SITE_HOST");
    EXPECT_EQ(ApiHost(), "");
    EXPECT_EQ(DefaultSiteHost(), "www.tarvel.example");
    EXPECT_EQ(Version(), "1.0.0.5");
}

}  // namespace
}  // namespace tarvel::services
