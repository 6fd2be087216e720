#include "agent/websocket/backoff.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace tolvane {
namespace {

// From the kernel's random source; should that fail (no getrandom in a very
// old sandbox), the process ID and the clock still differ between agents.
std::uint64_t freshSeed() {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed))
    return seed;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(now) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
}

}  // namespace

ReconnectBackoff::ReconnectBackoff(bool jitterOn) : ReconnectBackoff(jitterOn, freshSeed()) {}

ReconnectBackoff::ReconnectBackoff(bool jitterOn, std::uint64_t seed)
    : jitter(jitterOn), random(seed) {}

Duration ReconnectBackoff::Next() {
  Duration wait = delay;
  if (jitter) {
    std::uniform_int_distribution<Duration::rep> draw(delay.count() / 2, delay.count());
    wait = Duration(draw(random));
  }
  delay = std::min<Duration>(delay * 2, kMaxDelay);
  return wait;
}

Duration ReconnectBackoff::Shown(Duration wait) {
  using std::chrono::seconds;
  return std::chrono::floor<seconds>(wait + std::chrono::milliseconds(500));
}

}  // namespace tolvane
