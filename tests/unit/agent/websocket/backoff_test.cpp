// The waits between connection attempts, with and without jitter.

#include "agent/websocket/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "platform/core/format.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// The delays the run loop waits from, in order, while attempts keep failing.
const std::vector<Duration> kSteps = {5s, 10s, 20s, 40s, 60s, 60s, 60s};

TEST(ReconnectBackoff, OffWaitsExactlyTheFixedDelays) {
  ReconnectBackoff b(false, 7);
  for (Duration want : kSteps) EXPECT_EQ(b.Next(), want);
  b.Reset();
  EXPECT_EQ(b.Next(), 5s);
  EXPECT_EQ(b.Next(), 10s);
}

TEST(ReconnectBackoff, OffIsTheSameWhateverTheSeed) {
  ReconnectBackoff seeded(false, 1), unseeded(false);
  for (std::size_t i = 0; i < kSteps.size(); ++i) EXPECT_EQ(seeded.Next(), unseeded.Next());
}

// Each step, drawn many times over fresh clients: every wait lies between
// half the delay and the whole, and the draws cover that range rather than
// one end of it.
class JitterStep : public ::testing::TestWithParam<std::size_t> {};

TEST_P(JitterStep, WaitLiesBetweenHalfTheDelayAndTheWhole) {
  const std::size_t step = GetParam();
  const Duration delay = kSteps[step];
  Duration lowest = delay, highest = Duration::zero();
  for (std::uint64_t seed = 1; seed <= 1000; ++seed) {
    ReconnectBackoff b(true, seed);
    for (std::size_t i = 0; i < step; ++i) b.Next();
    EXPECT_EQ(b.Delay(), delay);
    const Duration wait = b.Next();
    ASSERT_GE(wait, delay / 2) << "seed " << seed;
    ASSERT_LE(wait, delay) << "seed " << seed;
    lowest = std::min(lowest, wait);
    highest = std::max(highest, wait);
  }
  // With 1000 uniform draws, the chance that none falls in the outer 2.5%
  // at one end is below one in 10^10.
  EXPECT_LT(lowest, delay / 2 + delay / 40);
  EXPECT_GT(highest, delay - delay / 40);
}

INSTANTIATE_TEST_SUITE_P(Steps, JitterStep, ::testing::Range<std::size_t>(0, 6),
                         [](const auto& row) { return "Step" + std::to_string(row.param); });

TEST(ReconnectBackoff, JitterDrawsAfreshForEveryWait) {
  ReconnectBackoff b(true, 42);
  std::set<Duration::rep> capped;
  for (int i = 0; i < 4; ++i) b.Next();  // up to the 60 s cap
  for (int i = 0; i < 50; ++i) {
    const Duration wait = b.Next();
    EXPECT_GE(wait, 30s);
    EXPECT_LE(wait, 60s);
    capped.insert(wait.count());
  }
  // The same delay, 50 waits: a value drawn once and reused shows as one.
  EXPECT_GT(capped.size(), 45u);
}

TEST(ReconnectBackoff, JitterKeepsTheDelaySequenceAndItsReset) {
  ReconnectBackoff b(true, 3);
  for (Duration want : kSteps) {
    EXPECT_EQ(b.Delay(), want);
    b.Next();
  }
  b.Reset();
  EXPECT_EQ(b.Delay(), 5s);
  const Duration first = b.Next();
  EXPECT_GE(first, 2500ms);
  EXPECT_LE(first, 5s);
}

// Clients made without a seed (as the agent makes its one) draw different
// waits: the seed is not a constant, nor anything agents of one image share.
TEST(ReconnectBackoff, UnseededClientsDrawDifferentWaits) {
  std::set<Duration::rep> firsts;
  for (int i = 0; i < 20; ++i) firsts.insert(ReconnectBackoff(true).Next().count());
  EXPECT_GT(firsts.size(), 15u);
}

struct ShownCase {
  Duration wait;
  const char* text;
};

class ShownWait : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ShownWait, RoundsToWholeSeconds) {
  EXPECT_EQ(Sprintf("%v", ReconnectBackoff::Shown(GetParam().wait)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, ShownWait,
    ::testing::Values(ShownCase{5s, "5s"}, ShownCase{2500ms, "3s"}, ShownCase{2499ms, "2s"},
                      ShownCase{3740ms, "4s"}, ShownCase{Duration(9'999'999'999), "10s"},
                      ShownCase{40s, "40s"}, ShownCase{59'600ms, "1m0s"}, ShownCase{60s, "1m0s"},
                      ShownCase{30'200ms, "30s"}));

}  // namespace
}  // namespace tolvane
