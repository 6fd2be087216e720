/*
 * Raising sets a flag under the mutex, then wakes all waiters, which recheck it, so a spurious
 * wakeup ends no wait.
 */
#include "platform/core/stop_signal.h"

namespace tolvane {

void StopSignal::raise() {
  {
    MutexLock lock(mu);
    flag = true;
  }
  cv.notify_all();
}

bool StopSignal::raised() const {
  MutexLock lock(mu);
  return flag;
}

void StopSignal::wait() const {
  MutexLock lock(mu);
  lock.wait(cv, [this]() TOLVANE_REQUIRES(mu) { return flag; });
}

bool StopSignal::waitFor(Duration d) const {
  MutexLock lock(mu);
  // A zero or negative d polls the flag without blocking.
  if (d <= Duration::zero()) return flag;
  return lock.waitFor(cv, d, [this]() TOLVANE_REQUIRES(mu) { return flag; });
}

}  // namespace tolvane
