/*
 * Turns durations into text and whole seconds into durations. The text is built backwards from the
 * end of a fixed buffer: each helper takes the index where the text starts so far and returns the
 * new one, so units and digits must be written last to first.
 */
#include "platform/core/duration.h"

#include <limits>

namespace tolvane {
namespace {

// Writes v / 10^prec with trailing zeros of the fraction removed, into the
// buffer ending at w; returns the new start and the integer part.
int fmtFrac(char* buf, int w, std::uint64_t v, int prec, std::uint64_t* rest) {
  // Stays false through trailing zeros: 1500 with prec 3 skips two zeros, writes ".5" and leaves
  // 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

int fmtInt(char* buf, int w, std::uint64_t v) {
  // The loop below writes nothing for zero, yet 1m0s needs the digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(Duration d) {
  char buf[40];
  int w = sizeof buf;
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, because the smallest 64-bit value has no positive signed counterpart.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(n)
                        : static_cast<std::uint64_t>(n);

  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec = 0;
    std::string unit;
    if (u < 1'000ULL) {
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      unit = "ms";
    }
    std::uint64_t rest = 0;
    w = fmtFrac(buf, w, u, prec, &rest);
    w = fmtInt(buf, w, rest);
    std::string out;
    if (neg) out += '-';
    out.append(buf + w, sizeof buf - static_cast<size_t>(w));
    out += unit;
    return out;
  }

  buf[--w] = 's';
  std::uint64_t rest = 0;
  w = fmtFrac(buf, w, u, 9, &rest);
  u = rest;
  w = fmtInt(buf, w, u % 60);
  u /= 60;
  // A larger unit brings all smaller ones with it: 3600 seconds gives 1h0m0s.
  if (u > 0) {
    buf[--w] = 'm';
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'h';
      w = fmtInt(buf, w, u);
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

std::optional<Duration> secondsToDuration(std::int64_t seconds) {
  constexpr std::int64_t kNanos = 1'000'000'000;
  // Checked before multiplying, since signed overflow is undefined; the limit is 9223372036
  // seconds either way.
  if (seconds > std::numeric_limits<std::int64_t>::max() / kNanos ||
      seconds < std::numeric_limits<std::int64_t>::min() / kNanos) {
    return std::nullopt;
  }
  return Duration(seconds * kNanos);
}

}  // namespace tolvane
