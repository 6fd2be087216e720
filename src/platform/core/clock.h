#pragma once
// Wall-clock texts and the periodic timer shared by the heartbeat, the
// assignment poll and the health reporter.

#include <chrono>
#include <string>

#include "platform/core/duration.h"
#include "platform/core/stop_signal.h"

namespace tolvane {

using WallTime = std::chrono::system_clock::time_point;

// RFC 3339 in the machine's local time zone with whole seconds and a numeric
// offset, or "Z" when the offset is zero: 2025-03-01T09:15:00+01:00.
std::string rfc3339Local(WallTime t);

// Ticks fall at whole multiples of the period after construction. A tick that
// falls while the owner is busy is held, so the next wait ends at once; further
// ticks missed meanwhile are dropped, never made up. The period must be
// positive (callers settle that when the configuration is read).
class Ticker {
 public:
  explicit Ticker(Duration period);

  // Waits for the next tick. Returns false, without waiting further, as soon
  // as stop is raised (stop may be null: wait for the tick only).
  bool wait(const StopSignal* stop);

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start;
  Duration period;
  Clock::time_point next;
};

}  // namespace tolvane
