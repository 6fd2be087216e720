#include "platform/core/stop_signal.h"

namespace tolvane {

void StopSignal::raise() {
  {
    std::lock_guard lock(mu);
    flag = true;
  }
  cv.notify_all();
}

bool StopSignal::raised() const {
  std::lock_guard lock(mu);
  return flag;
}

void StopSignal::wait() const {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return flag; });
}

bool StopSignal::waitFor(Duration d) const {
  std::unique_lock lock(mu);
  if (d <= Duration::zero()) return flag;
  return cv.wait_for(lock, d, [this] { return flag; });
}

}  // namespace tolvane
