#pragma once
// A one-shot signal: once raised it stays raised, and every waiter, present
// or future, sees it. Safe to use from any thread.

#include <condition_variable>

#include "platform/core/duration.h"
#include "platform/core/mutex.h"

namespace tolvane {

class StopSignal {
 public:
  void raise();
  bool raised() const;
  void wait() const;
  // Waits at most d; true when the signal was raised.
  bool waitFor(Duration d) const;

 private:
  mutable Mutex mu;
  mutable std::condition_variable cv;
  bool flag TOLVANE_GUARDED_BY(mu) = false;
};

}  // namespace tolvane
