#pragma once
// UTF-8 validity as the JSON rules see it (internal to this folder).

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvane::json::detail {

// ASCII that the writer puts out as it is: everything from 0x20 to 0x7f but
// the quote, the backslash and the three characters escaped for HTML.
inline constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// The index of the first byte at or after i in s[0, size) that kPlain does
// not hold, or size. Sixteen bytes at a time where the machine can.
inline size_t plainRunEnd(const char* s, size_t i, size_t size) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quoteOrAmp = _mm_set1_epi8(0x26);  // '"' | 4 and '&' | 4
  const __m128i angle = _mm_set1_epi8(0x3E);       // '<' | 2 and '>' | 2
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i four = _mm_set1_epi8(4);
  const __m128i two = _mm_set1_epi8(2);
  while (i + 16 <= size) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // A signed compare: bytes of 0x80 and up count as below 0x20 too.
    __m128i stop = _mm_cmplt_epi8(v, space);
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_or_si128(v, four), quoteOrAmp));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_or_si128(v, two), angle));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, backslash));
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop)))
      return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < size && kPlain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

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

// Whether the writer writes the value of a JSON number literal just as the
// literal stands: an integer of at most 15 digits (but -0, written 0), or a
// fraction without an exponent whose last digit is not 0, of at most 15
// significant digits and 10^-6 or more (smaller ones take an exponent).
// Such a decimal reads as the nearest double, and the shortest digits that
// read back as that double are its own.
inline bool writtenAsItStands(std::string_view literal) {
  auto digit = [&](size_t k) { return literal[k] >= '0' && literal[k] <= '9'; };
  size_t i = !literal.empty() && literal[0] == '-' ? 1 : 0;
  const size_t digitsStart = i;
  while (i < literal.size() && digit(i)) ++i;
  const size_t intDigits = i - digitsStart;
  if (intDigits == 0 || intDigits > 15) return false;
  if (i == literal.size()) return !(digitsStart == 1 && literal[1] == '0');
  if (literal[i] != '.') return false;
  const size_t fractionStart = ++i;
  while (i < literal.size() && digit(i)) ++i;
  const size_t fractionDigits = i - fractionStart;
  if (i != literal.size() || fractionDigits == 0 || literal.back() == '0') return false;
  if (literal[digitsStart] != '0') return intDigits + fractionDigits <= 15;
  size_t zeros = 0;  // "0." and then these zeros before the first other digit
  while (literal[fractionStart + zeros] == '0') ++zeros;
  return zeros <= 5 && fractionDigits - zeros <= 15;
}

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

// How the writer puts each ASCII byte that kPlain does not hold: the quote,
// the backslash and the usual control characters in their short forms, the
// rest as "\u" and four lower-case hex digits.
struct AsciiEscape {
  char text[7];  // first: the struct is the eight bytes StringWriter::appendSmall takes
  unsigned char size;
};
static_assert(sizeof(AsciiEscape) == 8);
inline constexpr auto kAsciiEscapes = [] {
  std::array<AsciiEscape, 128> t{};
  constexpr char kHex[] = "0123456789abcdef";
  for (unsigned c = 0; c < 128; ++c) {
    AsciiEscape& e = t[c];
    char shortForm = 0;
    switch (c) {
      case '"': shortForm = '"'; break;
      case '\\': shortForm = '\\'; break;
      case '\b': shortForm = 'b'; break;
      case '\f': shortForm = 'f'; break;
      case '\n': shortForm = 'n'; break;
      case '\r': shortForm = 'r'; break;
      case '\t': shortForm = 't'; break;
      default: break;
    }
    e.text[0] = '\\';
    if (shortForm != 0) {
      e.text[1] = shortForm;
      e.size = 2;
    } else {
      e.text[1] = 'u';
      e.text[2] = '0';
      e.text[3] = '0';
      e.text[4] = kHex[c >> 4];
      e.text[5] = kHex[c & 0xF];
      e.size = 6;
    }
  }
  return t;
}();

// "\u" and four lower-case hex digits.
template <class Out>
void appendHex4To(Out& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char text[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF],
                        kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(text, sizeof text);
}

// appendEscaped for a StringWriter.
template <class Out>
bool appendEscapedTo(Out& out, std::string_view s) {
  // Runs of bytes that need no escape are copied whole.
  bool invalid = false;
  size_t run = 0;
  size_t i = 0;
  auto flush = [&] { out.appendRun(s.data() + run, i - run, s.data() + s.size()); };
  while (i < s.size()) {
    i = plainRunEnd(s.data(), i, s.size());
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush();
      const AsciiEscape& e = kAsciiEscapes[c];
      out.appendSmall(reinterpret_cast<const char*>(&e), e.size);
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
