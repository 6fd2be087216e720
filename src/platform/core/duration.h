#pragma once
// Durations are signed 64-bit counts of nanoseconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvane {

using Duration = std::chrono::nanoseconds;

// The text form used in log lines: 5s, 1m0s, 1m30s, 1h2m3.5s, 350ms,
// 35.512ms, 850µs, 12ns, 0s. The largest unit comes first; below one second
// the value is printed in ms, µs or ns with up to nine digits of fraction.
std::string formatDuration(Duration d);

// Whole seconds as a duration, or nothing when the result would not fit in
// 64 bits of nanoseconds.
std::optional<Duration> secondsToDuration(std::int64_t seconds);

}  // namespace tolvane
