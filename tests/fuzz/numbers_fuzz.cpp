// Numbers and durations from configuration values: the integer reader agrees
// with std::from_chars on plain decimal text and reads its own decimal output
// back, and turning seconds into a duration and printing durations never
// overflow.

#include <charconv>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform/core/duration.h"
#include "platform/ini/ini.h"

using namespace tolvane;

namespace {

// [+-]?(0|[1-9][0-9]*): the form in which no base prefix or underscore
// applies, so the standard reader is the reference.
bool plainDecimal(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto n = ini::parseInteger(text);

  if (plainDecimal(text)) {
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::int64_t want = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
    const bool fits = ec == std::errc{} && end == digits.data() + digits.size();
    FUZZ_CHECK(n.has_value() == fits);
    if (fits) FUZZ_CHECK(*n == want);
  }

  if (n) {
    FUZZ_CHECK(ini::parseInteger(std::to_string(*n)) == n);
    if (auto d = secondsToDuration(*n)) {
      FUZZ_CHECK(d->count() / 1'000'000'000 == *n);
      FUZZ_CHECK(!formatDuration(*d).empty());
    }
  }

  // Any 64-bit count of nanoseconds prints, the extremes included.
  if (size >= sizeof(std::int64_t)) {
    std::int64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    FUZZ_CHECK(!formatDuration(Duration(raw)).empty());
  }
  (void)ini::parseFlag(text);
  return 0;
}
