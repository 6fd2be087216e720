/*
 * Pins down how formatDuration prints a Duration and how secondsToDuration turns whole seconds
 * into one, with both ends of the signed 64-bit nanosecond count as the hard cases.
 */
#include "platform/core/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

struct DurationCase {
  Duration d;
  const char* text;
};

class DurationText : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationText, PrintsLikeTheLogLines) {
  EXPECT_EQ(formatDuration(GetParam().d), GetParam().text);
}

// The smallest count has no positive counterpart in 64 bits, so plain negation before printing
// would overflow. Its text ends in 808, the largest one's in 807.
INSTANTIATE_TEST_SUITE_P(
    Cases, DurationText,
    ::testing::Values(DurationCase{0s, "0s"}, DurationCase{5s, "5s"}, DurationCase{60s, "1m0s"},
                      DurationCase{90s, "1m30s"}, DurationCase{1h + 2min + 3500ms, "1h2m3.5s"},
                      DurationCase{350ms, "350ms"}, DurationCase{35512us, "35.512ms"},
                      DurationCase{850us, "850\xC2\xB5s"}, DurationCase{12ns, "12ns"},
                      DurationCase{2500ms, "2.5s"}, DurationCase{1ns + 1s, "1.000000001s"},
                      DurationCase{-5s, "-5s"}, DurationCase{-350ms, "-350ms"},
                      DurationCase{Duration(std::numeric_limits<std::int64_t>::min()),
                                   "-2562047h47m16.854775808s"},
                      DurationCase{Duration(std::numeric_limits<std::int64_t>::max()),
                                   "2562047h47m16.854775807s"}));

TEST(SecondsToDuration, RefusesWhatDoesNotFitIn64Bits) {
  EXPECT_EQ(secondsToDuration(30), Duration(30s));
  EXPECT_EQ(secondsToDuration(-1), Duration(-1s));
  // The largest count of nanoseconds is 9,223,372,036.854775807 seconds, so this value still fits
  // and one second more does not; the result is then empty.
  EXPECT_EQ(secondsToDuration(9'223'372'036), Duration(9'223'372'036s));
  EXPECT_FALSE(secondsToDuration(9'223'372'037).has_value());
  EXPECT_FALSE(secondsToDuration(std::numeric_limits<std::int64_t>::min()).has_value());
}

}  // namespace
}  // namespace tolvane
