#pragma once
// A fast way to append JSON text to a std::string; see StringWriter.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tolvane::json::detail {

// Appends to a std::string, for writers of JSON text that put out mostly
// single bytes and short runs, where std::string's append is an out-of-line
// call each time. The string is sized ahead (without filling what is not
// yet written) and written through a pointer; done() gives it its final
// size. Nothing else may touch the string until then.
class StringWriter {
 public:
  StringWriter(std::string& s, size_t expected) : out(s), base(s.size()) { grow(expected); }
  StringWriter(const StringWriter&) = delete;
  StringWriter& operator=(const StringWriter&) = delete;

  void operator+=(char c) {
    if (length == room) grow(1);
    p[length++] = c;
  }
  void operator+=(std::string_view s) { append(s.data(), s.size()); }
  void append(const char* text, size_t n) {
    if (room - length < n) grow(n);
    if (n <= 16) copySmall(p + length, text, n);
    else std::memcpy(p + length, text, n);
    length += n;
  }
  // Appends the first n (at most 8) of the 8 bytes at text: a copy of fixed
  // size is a few instructions where one of n bytes is a library call.
  void appendSmall(const char* text, size_t n) {
    if (room - length < 8) grow(8);
    std::memcpy(p + length, text, 8);
    length += n;
  }
  // Appends n bytes of a text that goes on to end: a short run, the usual
  // kind between two escapes, is copied as sixteen bytes of fixed size
  // when the text has them, rather than through a library call.
  void appendRun(const char* text, size_t n, const char* end) {
    if (n <= 16 && end - text >= 16 && room - length >= 16) {
      std::memcpy(p + length, text, 16);
      length += n;
      return;
    }
    append(text, n);
  }
  size_t size() const { return length; }
  const char* begin() const { return p; }
  // What was written, to be rewritten in place: up to size() plus the
  // slack asked of reserveSlack since, which data() may write in but that
  // stays unwritten. A later append may move it.
  char* data() { return p; }
  void reserveSlack(size_t n) {
    if (room - length < n) grow(n);
  }
  // Drops everything after the first n bytes written.
  void cut(size_t n) { length = n; }
  // Keeps what was written, or on failure none of it.
  void done(bool keep) { out.resize(base + (keep ? length : 0)); }

 private:
  // Most keys and values are short: copied by a few loads and stores of
  // fixed size (two that overlap where n lies between their sizes), where
  // a copy of n bytes is a library call.
  static void copySmall(char* to, const char* from, size_t n) {
    if (n >= 8) {
      std::uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + n - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
      std::uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + n - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }

  void grow(size_t need) {
    const size_t wanted = std::max({room * 2, length + need, size_t{256}});
    out.resize_and_overwrite(base + wanted, [](char*, size_t n) { return n; });
    p = out.data() + base;
    room = wanted;
  }

  std::string& out;
  const size_t base;
  char* p = nullptr;
  size_t room = 0;
  size_t length = 0;
};

}  // namespace tolvane::json::detail
