#pragma once
// An IPv4 address in the one form libcurl writes it itself: four decimal
// numbers of 0 to 255 joined by dots, none with a leading zero. These are
// exactly the texts that inet_pton reads and inet_ntop writes back
// unchanged. Read here without calling either: inet_ntop's formatting alone
// cost more than all the other checks of a request's URL together.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane::http::wire {

// The address in host byte order, or nothing for any other text.
inline std::optional<std::uint32_t> canonicalIPv4(std::string_view text) {
  std::uint32_t address = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    unsigned value = 0;
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9')
      value = value * 10 + static_cast<unsigned>(text[i++] - '0');
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address = address << 8 | value;
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

}  // namespace tolvane::http::wire
