#pragma once
// The run loop's waits between connection attempts.
//
// The delay starts at 5 s and doubles while attempts fail, up to 60 s; a
// successful connect starts it again at 5 s. Without jitter every wait is
// exactly the delay: 5, 10, 20, 40, 60, 60 ... s.
//
// With jitter ([Portal] ReconnectJitter), each wait is drawn uniformly
// between half of the delay and the whole of it, afresh for every wait,
// while the delay itself moves on as before. A fleet whose portal went away
// at one instant then comes back spread over seconds instead of in one
// burst at every step of the back-off. The generator is seeded from the
// system's random source once per client, so agents started from one image
// (one agent ID, one clock) still draw different waits.
//
// Not thread-safe: the run loop owns it.

#include <cstdint>
#include <random>

#include "platform/core/duration.h"

namespace tolvane {

class ReconnectBackoff {
 public:
  static constexpr Duration kFirstDelay = std::chrono::seconds(5);
  static constexpr Duration kMaxDelay = std::chrono::seconds(60);

  explicit ReconnectBackoff(bool jitter);
  // A fixed seed, for tests that replay a sequence.
  ReconnectBackoff(bool jitter, std::uint64_t seed);

  // The wait to make now; the delay moves on to its next step.
  Duration Next();
  // After a successful connect: the next wait is drawn from the first delay.
  void Reset() { delay = kFirstDelay; }

  bool Jitter() const { return jitter; }
  // The delay the next wait is drawn from.
  Duration Delay() const { return delay; }

  // A wait as the log lines name it: rounded to whole seconds, half up.
  static Duration Shown(Duration wait);

 private:
  bool jitter = false;
  Duration delay = kFirstDelay;
  std::mt19937_64 random;
};

}  // namespace tolvane
