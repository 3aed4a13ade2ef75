#include <gtest/gtest.h>
#include <stdlib.h>

#include "api/endpoints.h"

namespace tarvel::api {
namespace {

TEST(SiteLinks, FollowTheSiteHostOnceTheServiceNamesIt) {
    ::setenv("TARVEL_SITE_HOST", "site.test", 1);
    ::setenv("TARVEL_API_HOST", "api.test:8443", 1);
    EXPECT_EQ(CInterfaceData().Url(path::kLogin), "https://api.test:8443/web_v1/user/login");
    EXPECT_EQ(SiteHost(), "site.test");
    EXPECT_EQ(SignUpLink(), "https://site.test/register");
    SetSiteHost("www.frontend.test");
    EXPECT_EQ(SignUpLink(), "https://www.frontend.test/register");
    EXPECT_EQ(ForgotPasswordLink(), "https://www.frontend.test/login/cpn/forget-psw/");
    EXPECT_EQ(PricingLink(), "https://www.frontend.test/pricing/static-residential-proxies/");
    EXPECT_EQ(GuideLink(), "https://www.frontend.test/guide");
    ::unsetenv("TARVEL_SITE_HOST");
    ::unsetenv("TARVEL_API_HOST");
}

}  // namespace
}  // namespace tarvel::api
