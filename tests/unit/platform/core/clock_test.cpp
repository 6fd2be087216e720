/*
 * Checks local time text, a stop signal shared between threads and a periodic ticker. The time
 * tests change the process's TZ variable, which the fixture removes afterwards. The others use
 * real threads and the steady clock, so their limits are real waiting times.
 */
#include "platform/core/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>
#include <thread>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

class Rfc3339 : public ::testing::Test {
 protected:
  void setZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(Rfc3339, WholeSecondsWithOffset) {
  auto t = std::chrono::system_clock::from_time_t(1740816900) + 789ms;  // 2025-03-01 08:15:00Z
  setZone("UTC0");
  EXPECT_EQ(rfc3339Local(t), "2025-03-01T08:15:00Z");
  // POSIX TZ offsets count westward: CET-1 is one hour ahead of UTC, NST+3:30 three and a half
  // hours behind. The 789ms are dropped, not rounded up.
  setZone("CET-1");
  EXPECT_EQ(rfc3339Local(t), "2025-03-01T09:15:00+01:00");
  setZone("NST+3:30");
  EXPECT_EQ(rfc3339Local(t), "2025-03-01T04:45:00-03:30");
}

TEST(StopSignalTest, EveryWaiterSeesItOnceRaised) {
  StopSignal s;
  EXPECT_FALSE(s.waitFor(10ms));
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      s.wait();
      ++woke;
    });
  // A thread may reach wait() only after this call; it must still return, because the signal stays
  // raised.
  s.raise();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(s.raised());
  // Already raised, so this returns at once, not after an hour.
  EXPECT_TRUE(s.waitFor(1h));
}

TEST(TickerTest, TicksAtMultiplesAndDropsMissedTicks) {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  Ticker ticker(50ms);
  ASSERT_TRUE(ticker.wait(nullptr));
  EXPECT_GE(Clock::now() - t0, 50ms);
  // Busy for 3.5 periods: one held tick is served at once, the rest dropped,
  // and the next tick falls on the next multiple (t0 + 250ms).
  std::this_thread::sleep_until(t0 + 225ms);
  auto before = Clock::now();
  ASSERT_TRUE(ticker.wait(nullptr));
  EXPECT_LT(Clock::now() - before, 10ms);
  ASSERT_TRUE(ticker.wait(nullptr));
  EXPECT_GE(Clock::now() - t0, 250ms);
  EXPECT_LT(Clock::now() - t0, 290ms);
}

TEST(TickerTest, StopEndsTheWait) {
  StopSignal stop;
  Ticker ticker(1h);
  std::thread raiser([&] {
    std::this_thread::sleep_for(20ms);
    stop.raise();
  });
  EXPECT_FALSE(ticker.wait(&stop));
  raiser.join();
}

}  // namespace
}  // namespace tolvane
