// The UTF-8 check of incoming text frames (src/platform/beast/utf8_checker.cpp),
// through the class Beast's reader calls.
#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using boost::beast::websocket::detail::utf8_checker;

constexpr size_t kNever = std::string::npos;

// Writes `text` in pieces cut at `cuts` (ascending) and returns the number of
// bytes written when a write first returned false, or kNever.
size_t failingPiece(utf8_checker& checker, const std::string& text, const std::vector<size_t>& cuts) {
  size_t from = 0;
  auto bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  for (size_t k = 0; k <= cuts.size(); ++k) {
    size_t to = k < cuts.size() ? cuts[k] : text.size();
    if (!checker.write(bytes + from, to - from)) return to;
    from = to;
  }
  return kNever;
}

struct Case {
  const char* name;
  std::string bytes;  // the character under test; the test puts ASCII runs around it
  size_t failsAt;     // bytes of it after which no valid text can follow, or kNever
  bool valid;
};

const Case kCases[] = {
    {"Ascii", "a", kNever, true},
    {"TwoBytes", "\xC3\xA9", kNever, true},
    {"ThreeBytes", "\xE2\x82\xAC", kNever, true},
    {"NonCharacterIsAllowed", "\xEF\xBF\xBF", kNever, true},
    {"FourBytes", "\xF0\x90\x8D\x88", kNever, true},
    {"LastCodePoint", "\xF4\x8F\xBF\xBF", kNever, true},
    {"LastBeforeSurrogates", "\xED\x9F\xBF", kNever, true},
    {"StrayContinuation", "\x80", 1, false},
    {"OverlongC0", "\xC0\x80", 1, false},
    {"OverlongC1", "\xC1\xBF", 1, false},
    {"OverlongE0", "\xE0\x9F\xBF", 2, false},
    {"Surrogate", "\xED\xA0\x80", 2, false},
    {"OverlongF0", "\xF0\x8F\xBF\xBF", 2, false},
    {"PastLastCodePoint", "\xF4\x90\x80\x80", 2, false},
    {"LeadF5", "\xF5\x80\x80\x80", 1, false},
    {"LeadFF", "\xFF", 1, false},
    {"AsciiInsteadOfSecondByte", "\xC3" "A", 2, false},
    {"AsciiInsteadOfThirdByte", "\xE2\x82" "A", 3, false},
    {"AsciiInsteadOfFourthByte", "\xF0\x90\x8D" "A", 4, false},
    {"LeadInsteadOfContinuation", "\xE2\xC3\xA9", 2, false},
    {"CutShortAtTheEnd", "\xF0\x90\x8D", kNever, false},
};

// Each case at every place of a run long enough for the sixteen-byte scan,
// after a multi-byte character so that the scan has already left ASCII once,
// written whole, then cut in two everywhere, then a byte at a time: the
// result is the same every way, and a write fails as soon as the case's
// failing byte has arrived, not earlier.
class Utf8CheckerTest : public ::testing::TestWithParam<Case> {};

TEST_P(Utf8CheckerTest, SameResultHoweverTheTextIsCut) {
  const Case& c = GetParam();
  for (size_t before : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{40}}) {
    std::string lead = "\xC3\xA9" + std::string(before, 'x');
    std::string text = lead + c.bytes + std::string(37, 'y');
    size_t failsAt = c.failsAt == kNever ? kNever : lead.size() + c.failsAt;
    if (c.failsAt == kNever && !c.valid) text = lead + c.bytes;  // cut short: must end the text
    SCOPED_TRACE("ASCII before: " + std::to_string(before));

    utf8_checker checker;
    EXPECT_EQ(failingPiece(checker, text, {}), failsAt == kNever ? kNever : text.size());
    if (failsAt == kNever) {
      EXPECT_EQ(checker.finish(), c.valid);
    }
    checker.reset();

    for (size_t cut = 0; cut <= text.size(); ++cut) {
      size_t at = failingPiece(checker, text, {cut});
      size_t expected = failsAt == kNever ? kNever : (failsAt <= cut ? cut : text.size());
      ASSERT_EQ(at, expected) << "cut at " << cut;
      if (at == kNever) {
        ASSERT_EQ(checker.finish(), c.valid) << "cut at " << cut;
      }
      checker.reset();
    }

    std::vector<size_t> everyByte;
    for (size_t i = 1; i < text.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(failingPiece(checker, text, everyByte), failsAt);
    if (failsAt == kNever) {
      EXPECT_EQ(checker.finish(), c.valid);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Characters, Utf8CheckerTest, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

// finish() readies the checker for the next message, after a message cut
// short as after a whole one.
TEST(Utf8Checker, FinishStartsTheNextMessage) {
  utf8_checker checker;
  const std::uint8_t cut[] = {'a', 0xE2, 0x82};
  ASSERT_TRUE(checker.write(cut, sizeof cut));
  EXPECT_FALSE(checker.finish());
  const std::uint8_t whole[] = {0xAC};  // would complete the character above
  EXPECT_FALSE(checker.write(whole, sizeof whole));
  checker.reset();
  const std::uint8_t euro[] = {0xE2, 0x82, 0xAC};
  EXPECT_TRUE(checker.write(euro, sizeof euro));
  EXPECT_TRUE(checker.finish());
  EXPECT_TRUE(boost::beast::websocket::detail::check_utf8("caf\xC3\xA9", 5));
  EXPECT_FALSE(boost::beast::websocket::detail::check_utf8("caf\xC3", 4));
}

// A plain decoder, written apart from the checker: each character's value
// is decoded and held to the shortest form and the allowed ranges.
bool referenceValid(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7Fu >> n);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Random texts, mostly ASCII with characters and stray bytes of every kind,
// written in random pieces: the checker agrees with the decoder.
TEST(Utf8Checker, AgreesWithADecoderOnRandomTexts) {
  std::mt19937 rng(20261218);
  const std::string pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF",
                                "\xF4\x8F\xBF\xBF"};
  int valid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    size_t length = rng() % 80;
    while (text.size() < length) {
      auto r = rng() % 100;
      if (r < 70) text += static_cast<char>('a' + rng() % 26);
      else if (r < 95) text += pieces[rng() % std::size(pieces)];
      else text += static_cast<char>(rng() % 256);
    }
    std::vector<size_t> cuts;
    for (size_t i = 1; i < text.size(); ++i)
      if (rng() % 8 == 0) cuts.push_back(i);
    utf8_checker checker;
    bool checked = failingPiece(checker, text, cuts) == kNever && checker.finish();
    ASSERT_EQ(checked, referenceValid(text)) << ::testing::PrintToString(text);
    valid += checked;
  }
  EXPECT_GT(valid, 2000);  // both outcomes were tried often
  EXPECT_LT(valid, 18000);
}

}  // namespace
