// Compiled twice by the clang test build: with TAKE_LOCK it must build, and
// without it -Wthread-safety must refuse it. That shows the annotations are
// live, not macros that expand to nothing.

#include "platform/core/mutex.h"

namespace {

struct Counter {
  tolvane::Mutex mu;
  int value TOLVANE_GUARDED_BY(mu) = 0;

  int read() {
#ifdef TAKE_LOCK
    tolvane::MutexLock lock(mu);
#endif
    return value;
  }
};

}  // namespace

int main() {
  Counter c;
  return c.read();
}
