// The UTF-8 check of the text frames a WebSocket connection reads, in place
// of Beast's own.
//
// The protocol requires it: a text frame that is not UTF-8 fails the
// connection. Beast's checker takes ASCII a word at a time only until the
// first byte of 0x80 or more in each piece it is given, and one byte at a
// time after that, so a large message with an accented letter near its
// start costs about two nanoseconds a byte: a quarter of the agent's CPU on
// a 64 KiB request body. This one goes back to sixteen bytes at a time after
// each multi-byte character.
//
// It keeps the contract of Beast's class: text may come in pieces split
// anywhere; write() returns false as soon as the bytes so far cannot begin
// valid UTF-8, a character cut short at the end of a piece included (a
// "fail fast" check); finish() says whether the text ended on a whole
// character and makes the checker ready for the next message. Valid means
// RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF.

#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace boost::beast::websocket::detail {

namespace {

// The first byte in [p, end) of 0x80 or more, or end.
std::uint8_t const* asciiEnd(std::uint8_t const* p, std::uint8_t const* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
    if (unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v)))
      return p + __builtin_ctz(high);
    p += 16;
  }
#endif
  while (p < end && *p < 0x80) ++p;
  return p;
}

// The length of the character that lead byte c begins, or 0 when no valid
// character begins with it: a continuation byte, C0 and C1 (only overlong
// forms), F5 and up (past U+10FFFF).
std::size_t sequenceLength(std::uint8_t c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Can the `known` bytes at p (a valid lead byte first, no more bytes than
// its character has) begin a valid character? The second byte's range is
// narrower after four of the leads: E0 (overlong), ED (surrogates), F0
// (overlong) and F4 (past U+10FFFF).
bool validPrefix(std::uint8_t const* p, std::size_t known) {
  if (known < 2) return true;
  std::uint8_t lo = 0x80, hi = 0xBF;
  switch (p[0]) {
    case 0xE0: lo = 0xA0; break;
    case 0xED: hi = 0x9F; break;
    case 0xF0: lo = 0x90; break;
    case 0xF4: hi = 0x8F; break;
    default: break;
  }
  if (p[1] < lo || p[1] > hi) return false;
  for (std::size_t k = 2; k < known; ++k)
    if ((p[k] & 0xC0) != 0x80) return false;
  return true;
}

}  // namespace

void utf8_checker::reset() {
  need_ = 0;
  p_ = cp_;
}

bool utf8_checker::finish() {
  bool const whole = need_ == 0;
  reset();
  return whole;
}

bool utf8_checker::write(std::uint8_t const* in, std::size_t size) {
  std::uint8_t const* const end = in + size;
  // The rest of a character the last piece cut short.
  if (need_ > 0) {
    std::size_t n = std::min(size, need_);
    std::memcpy(p_, in, n);
    p_ += n;
    in += n;
    need_ -= n;
    if (!validPrefix(cp_, static_cast<std::size_t>(p_ - cp_))) return false;
    if (need_ > 0) return true;
    p_ = cp_;
  }
  for (;;) {
    in = asciiEnd(in, end);
    if (in == end) return true;
    std::size_t length = sequenceLength(*in);
    if (length == 0) return false;
    auto have = static_cast<std::size_t>(end - in);
    if (have < length) {
      if (!validPrefix(in, have)) return false;
      std::memcpy(cp_, in, have);
      p_ = cp_ + have;
      need_ = length - have;
      return true;
    }
    if (!validPrefix(in, length)) return false;
    in += length;
  }
}

bool check_utf8(char const* p, std::size_t n) {
  utf8_checker checker;
  return checker.write(reinterpret_cast<std::uint8_t const*>(p), n) && checker.finish();
}

}  // namespace boost::beast::websocket::detail
