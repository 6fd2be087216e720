// The own route's address check must accept exactly the texts that
// inet_pton reads and inet_ntop writes back unchanged: one accepted too many
// would send a request libcurl would have sent elsewhere or refused.

#include "platform/http/ipv4.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>

namespace tolvane::http::wire {
namespace {

// What libc makes of the text: the address when it reads it and writes it
// back as it stands.
std::optional<std::uint32_t> libcCanonical(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  std::array<char, INET_ADDRSTRLEN> back{};
  if (inet_ntop(AF_INET, &a, back.data(), back.size()) == nullptr) return std::nullopt;
  if (text != back.data()) return std::nullopt;
  return ntohl(a.s_addr);
}

class CanonicalIPv4Test : public ::testing::TestWithParam<const char*> {};

TEST_P(CanonicalIPv4Test, AgreesWithLibc) {
  const std::string text = GetParam();
  EXPECT_EQ(canonicalIPv4(text), libcCanonical(text)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CanonicalIPv4Test,
    ::testing::Values(
        // Accepted.
        "127.0.0.1", "0.0.0.0", "255.255.255.255", "10.20.30.40", "1.0.10.100",
        "192.168.1.254",
        // Leading zeros, out of range, too many digits.
        "127.0.0.01", "127.000.0.1", "00.0.0.0", "256.0.0.1", "1.2.3.256", "1.2.3.999",
        "1234.1.1.1", "1.2.3.1000", "4294967297.0.0.1", "1.2.3.4294967551",
        // Too few or too many parts, empty parts, stray dots.
        "127.1", "127.0.1", "1.2.3.4.5", "1..2.3", ".1.2.3", "1.2.3.", "1.2.3.4.", "",
        ".", "...",
        // Other notations libc's older readers or libcurl might take.
        "0x7f.0.0.1", "0177.0.0.1", "2130706433", "1.2.3.4 ", " 1.2.3.4", "+1.2.3.4",
        "1.2.3.-4", "1.2.3.4a", "::1", "::ffff:1.2.3.4", "１.2.3.4", "1.2.3.4%eth0"));

// Texts near the accepted form, in bulk: a few parts of a few digits,
// zeros and dots.
TEST(CanonicalIPv4RandomTest, AgreesWithLibcOnNearMisses) {
  std::mt19937 rng(20261218);
  const std::string alphabet = "0123456789.....00255x ";
  for (int n = 0; n < 200'000; ++n) {
    std::string text;
    const int length = 1 + static_cast<int>(rng() % 18);
    for (int i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(canonicalIPv4(text), libcCanonical(text)) << '"' << text << '"';
  }
}

TEST(CanonicalIPv4RandomTest, AgreesWithLibcOnEveryPartValue) {
  for (int v = 0; v < 1000; ++v) {
    for (const std::string& text : {std::to_string(v) + ".1.2.3", "1.2.3." + std::to_string(v),
                                    "0" + std::to_string(v) + ".1.2.3"}) {
      ASSERT_EQ(canonicalIPv4(text), libcCanonical(text)) << text;
    }
  }
}

}  // namespace
}  // namespace tolvane::http::wire
