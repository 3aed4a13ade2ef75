#include <gtest/gtest.h>

#include "headless/headless_client.h"

namespace tarvel::headless {
namespace {

// After the session expired the first try is at once; each failed one doubles the wait from 5 s,
// never beyond 5 minutes, however many fail.
TEST(SignInAgainWait, DoublesFromFiveSecondsUpToFiveMinutes) {
    const std::pair<int, long> cases[] = {{1, 5},   {2, 10},  {3, 20},  {4, 40},   {5, 80},
                                          {6, 160}, {7, 300}, {8, 300}, {40, 300}, {1000, 300}};
    for (const auto& [failures, seconds] : cases) {
        EXPECT_EQ(SignInAgainWait(failures).count(), seconds) << failures << " failures";
    }
}

}  // namespace
}  // namespace tarvel::headless
