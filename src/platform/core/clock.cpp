#include "platform/core/clock.h"

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <thread>

namespace tolvane {

std::string rfc3339Local(WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

Ticker::Ticker(Duration p) : start(Clock::now()), period(p), next(start + p) {}

bool Ticker::wait(const StopSignal* stop) {
  if (stop && stop->raised()) return false;
  auto now = Clock::now();
  if (now >= next) {
    // The held tick is served at once; the ones after it are dropped.
    auto elapsed = now - start;
    next = start + (elapsed / period + 1) * period;
    return true;
  }
  if (stop) {
    if (stop->waitFor(next - now)) return false;
    // A wakeup can come a little early on some clocks; finish the wait.
    while (Clock::now() < next) std::this_thread::sleep_until(next);
  } else {
    std::this_thread::sleep_until(next);
  }
  next += period;
  return true;
}

}  // namespace tolvane
