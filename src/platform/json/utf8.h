#pragma once
// UTF-8 validity as the JSON rules see it (internal to this folder).

#include <array>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::json::detail {

// ASCII that the writer puts out as it is: everything from 0x20 to 0x7f but
// the quote, the backslash and the three characters escaped for HTML.
inline constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// Appends s as the writer puts a string's characters (no quotes): plain
// ASCII as it is, the rest escaped, each byte that does not begin a valid
// UTF-8 sequence as \ufffd. Returns whether there was such a byte. Bytes are
// taken one valid sequence at a time, so pieces of one string written one
// after the other give the same as the whole, provided no sequence is split.
bool appendEscaped(std::string& out, std::string_view s);

// Appends a finite, non-zero number given as its shortest significant
// digits (no leading or trailing zeros) with value 0.digits * 10^n, laid out
// by ECMAScript's rules as formatNumber writes it.
void layOutNumber(std::string& out, bool negative, std::string_view digits, int n);

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte
// there does not begin one: a stray continuation byte, an overlong form, a
// surrogate, a code point beyond U+10FFFF, or a sequence cut short.
inline size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + need > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < need; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return need;
}

// Does the text hold characters of U+10FF00..U+10FFFF, raw or escaped with a
// \udbff high surrogate? The reader uses that range to carry invalid bytes
// through the parsing library; see record.cpp.
inline bool holdsMarkerRange(std::string_view s) {
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    auto c = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (c(0) == 0xF4 && c(1) == 0x8F && c(2) >= 0xBC) return true;
  }
  for (size_t i = 0; i + 5 < s.size(); ++i) {
    auto lower = [&](size_t k) { return std::tolower(static_cast<unsigned char>(s[i + k])); };
    if (s[i] == '\\' && s[i + 1] == 'u' && lower(2) == 'd' && lower(3) == 'b' &&
        lower(4) == 'f' && lower(5) == 'f')
      return true;
  }
  return false;
}

// "\u" and four lower-case hex digits.
template <class Out>
void appendHex4To(Out& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char text[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF],
                        kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(text, sizeof text);
}

// appendEscaped for any output with append(const char*, size_t).
template <class Out>
bool appendEscapedTo(Out& out, std::string_view s) {
  // Runs of bytes that need no escape are copied whole.
  bool invalid = false;
  size_t run = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: appendHex4To(out, c); break;  // <, >, & and other control bytes
      }
      run = ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      flush();
      out.append("\\ufffd", 6);
      invalid = true;
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      appendHex4To(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028u : 0x2029u);
      i += n;
      run = i;
      continue;
    }
    i += n;
  }
  flush();
  return invalid;
}

}  // namespace tolvane::json::detail
