#include "platform/json/transcode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/json/reader.h"
#include "platform/json/string_writer.h"
#include "platform/json/utf8.h"

namespace tolvane::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The letters after the backslash of the escapes that the writer writes as
// they stand (of the quote, the backslash and five control characters).
constexpr auto kSameEscape = [] {
  std::array<bool, 256> t{};
  for (char c : {'"', '\\', 'b', 'f', 'n', 'r', 't'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// The UTF-8 form of a Unicode scalar value.
template <class Out>
void appendUtf8(Out& out, unsigned cp) {
  char b[8] = {};  // four used; eight for StringWriter::appendSmall
  size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  if constexpr (requires { out.appendSmall(b, n); })
    out.appendSmall(b, n);
  else
    out.append(b, n);
}

int hex4(std::string_view in, size_t& pos) {
  if (pos + 4 > in.size()) return -1;
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hexValue(in[pos + static_cast<size_t>(k)]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  pos += 4;
  return v;
}

// The character that the escape sequence at in[pos] (its backslash) stands
// for, a surrogate pair taken whole and a lone surrogate as U+FFFD; pos
// moves past it. -1 when the sequence is not a valid one.
long escapedCodePoint(std::string_view in, size_t& pos) {
  if (++pos >= in.size()) return -1;
  char e = in[pos++];
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': {
      int cp = hex4(in, pos);
      if (cp < 0) return -1;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate with its low one is one character; alone, it
        // stands for U+FFFD, and what follows is read on its own.
        size_t next = pos + 2;
        int low = in.substr(pos, 2) == "\\u" ? hex4(in, next) : -1;
        if (low < 0xDC00 || low > 0xDFFF) return 0xFFFD;
        pos = next;
        return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (cp >= 0xDC00 && cp <= 0xDFFF) return 0xFFFD;  // a low surrogate alone
      return cp;
    }
    default: return -1;
  }
}

class Transcoder {
 public:
  Transcoder(std::string& o, std::string_view t, int outerDepth)
      : out(o, t.size() + t.size() / 4 + 16), in(t), depth(outerDepth) {}

  ~Transcoder() {
    if (scratch->small()) spareScratch() = std::move(scratch);
  }

  // Ends the output: what was written stays only when the text was whole.
  void finish(bool keep) { out.done(keep); }

  // The whole text, nothing before or after it but white space.
  bool run() {
    skipSpace();
    if (!value()) return false;
    skipSpace();
    return pos == in.size();
  }

 private:
  struct Member {
    // The key as it stands in the text when it holds no escape, else
    // decoded into owned. (A view of owned would not survive the member
    // being moved when its vector grows.)
    std::string_view plainKey;
    std::string owned;
    bool isOwned = false;
    // The key's first eight bytes, zero-padded, as a big-endian number:
    // most keys differ there, and one compare of these orders them.
    uint64_t prefix = 0;
    size_t begin = 0;  // of the member's text in out: "key":value
    size_t end = 0;

    std::string_view key() const { return isOwned ? std::string_view(owned) : plainKey; }
    // limit: the end of the text an unowned key lies in. Eight bytes are
    // read at once where the text has them.
    void setPrefix(const char* limit) {
      std::string_view k = key();
      const size_t n = std::min<size_t>(k.size(), 8);
      if (!isOwned && n > 0 && limit - k.data() >= 8) {
        uint64_t p;
        std::memcpy(&p, k.data(), 8);
        if constexpr (std::endian::native == std::endian::little) p = std::byteswap(p);
        prefix = p & (~uint64_t{0} << (64 - 8 * n));
        return;
      }
      uint64_t p = 0;
      for (size_t i = 0; i < n; ++i)
        p |= uint64_t{static_cast<unsigned char>(k[i])} << (56 - 8 * i);
      prefix = p;
    }
  };

  // The order found for the last object out of order at one depth, and the
  // keys it was found for. The objects of a list mostly share their keys in
  // the same order, and then sort alike: a few compares tell so, where a
  // sort takes some dozens.
  struct Shape {
    // Only objects this small are remembered, and only keys this long in
    // all past their first eight bytes: what is kept stays small.
    static constexpr size_t kMembers = 32;
    static constexpr size_t kTailBytes = 512;

    std::vector<uint64_t> prefixes;
    std::vector<size_t> lengths;
    std::string tails;          // each key's bytes past its eighth, one after another
    std::vector<size_t> order;  // as reorder() leaves it: the members that stay

    bool matches(const std::vector<Member>& members, size_t count) const {
      if (count != prefixes.size()) return false;
      size_t tail = 0;
      for (size_t i = 0; i < count; ++i) {
        const Member& m = members[i];
        if (m.prefix != prefixes[i]) return false;
        std::string_view k = m.key();
        if (k.size() != lengths[i]) return false;
        if (k.size() > 8) {
          if (std::memcmp(k.data() + 8, tails.data() + tail, k.size() - 8) != 0) return false;
          tail += k.size() - 8;
        }
      }
      return true;
    }

    void remember(const std::vector<Member>& members, size_t count, const size_t* sorted,
                  size_t kept) {
      prefixes.clear();
      lengths.clear();
      tails.clear();
      order.clear();
      if (count > kMembers) return;
      for (size_t i = 0; i < count; ++i) {
        std::string_view k = members[i].key();
        if (k.size() > 8) {
          if (tails.size() + k.size() - 8 > kTailBytes) {
            prefixes.clear();
            lengths.clear();
            return;
          }
          tails.append(k.substr(8));
        }
        prefixes.push_back(members[i].prefix);
        lengths.push_back(k.size());
      }
      order.assign(sorted, sorted + kept);
    }
  };

  // object()'s working space, kept per thread from one text to the next: a
  // small answer would otherwise allocate it afresh each time, four of the
  // few dozen allocations of a whole request. One that grew large is let go.
  struct Scratch {
    std::vector<std::vector<Member>> levels;
    std::vector<Shape> shapes;  // one for each of levels
    std::vector<size_t> order;
    std::string putAside;

    // At most about a hundred KiB kept: room for 1024 members in all, and
    // 64 KiB each of decoded keys and of members put aside; and the shapes,
    // small by their own limits.
    bool small() const {
      constexpr size_t kMembers = 1024;
      constexpr size_t kBytes = 64 * 1024;
      if (levels.size() > 32 || order.capacity() > kMembers || putAside.capacity() > kBytes)
        return false;
      size_t members = 0;
      size_t keyBytes = 0;
      for (const auto& level : levels) {
        members += level.capacity();
        if (members > kMembers) return false;
        for (const Member& m : level) keyBytes += m.owned.capacity();
      }
      return keyBytes <= kBytes;
    }
  };

  static std::unique_ptr<Scratch>& spareScratch() {
    thread_local std::unique_ptr<Scratch> spare;
    return spare;
  }

  static std::unique_ptr<Scratch> takeScratch() {
    if (auto& spare = spareScratch()) return std::move(spare);
    return std::make_unique<Scratch>();
  }

  void skipSpace() {
    // Most tokens follow one another with no space between: one compare
    // tells so.
    while (pos < in.size() && static_cast<unsigned char>(in[pos]) <= ' ' && isSpace(in[pos]))
      ++pos;
  }

  // true, false or null: of a size known here, so compared and copied
  // without a library call.
  template <size_t N>
  bool literal(const char (&word)[N]) {
    constexpr size_t n = N - 1;
    if (in.size() - pos < n || std::memcmp(in.data() + pos, word, n) != 0) return false;
    pos += n;
    out.append(word, n);
    return true;
  }

  bool value() {
    if (pos >= in.size()) return false;
    // Tests in the order of how common each kind is, where a switch would
    // be one indirect jump that the processor foresees less well.
    const char c = in[pos];
    if (c == '"') return copyString();
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  // Just past the closing quote of the string literal at pos when the writer
  // would give back its text unchanged (no escape sequence, nothing the
  // writer escapes, valid UTF-8 throughout); 0 otherwise. Most strings are
  // so, and are then copied without being decoded and encoded again.
  size_t plainStringEnd() const {
    size_t i = pos + 1;
    while (i < in.size()) {
      i = detail::plainRunEnd(in.data(), i, in.size());
      if (i >= in.size()) return 0;
      auto c = static_cast<unsigned char>(in[i]);
      if (c == '"') return i + 1;
      if (c < 0x80) return 0;
      size_t n = detail::utf8SequenceLength(in, i);
      if (n == 0) return 0;
      // U+2028 and U+2029, which the writer escapes.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(in[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(in[i + 2]) & 0xFE) == 0xA8)
        return 0;
      i += n;
    }
    return 0;
  }

  // A string value from its text straight to its written form, in one pass:
  // runs of bytes the writer keeps as they are (plain ASCII and valid UTF-8
  // sequences but U+2028 and U+2029) are copied whole; an escape sequence is
  // decoded and written as the writer writes what it stands for; any other
  // byte goes through the writer's escaping alone. That gives the same bytes
  // as decoding the whole string and writing it, because an escape decodes
  // to whole UTF-8 sequences and no sequence is split.
  bool copyString() {
    size_t i = pos + 1;  // past the opening quote
    out += '"';
    size_t run = i;
    const size_t size = in.size();
    const char* text = in.data();
    for (;;) {
      i = detail::plainRunEnd(text, i, size);
      if (i >= size) return false;
      auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) {
        size_t n = detail::utf8SequenceLength(in, i);
        // Valid, and not U+2028 or U+2029 (which the writer escapes): kept.
        if (n != 0 && !(n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8)) {
          i += n;
          continue;
        }
        out.appendRun(text + run, i - run, text + size);
        if (n == 0) n = 1;
        detail::appendEscapedTo(out, in.substr(i, n));
        i += n;
        run = i;
        continue;
      }
      // An escape that the writer writes just as it stands stays in the run.
      if (c == '\\' && i + 1 < size && kSameEscape[static_cast<unsigned char>(text[i + 1])]) {
        i += 2;
        continue;
      }
      out.appendRun(text + run, i - run, text + size);
      if (c == '"') {
        out += '"';
        pos = i + 1;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        pos = i;
        long cp = escapedCodePoint();
        if (cp < 0) return false;
        writeCodePoint(static_cast<unsigned>(cp));
        i = pos;
      } else {
        const detail::AsciiEscape& e = detail::kAsciiEscapes[c];  // <, > or &
        out.appendSmall(reinterpret_cast<const char*>(&e), e.size);
        ++i;
      }
      run = i;
    }
  }

  // Writes one character as the writer writes it in a string: an escape
  // decodes to a whole, valid character, so no other byte plays a part.
  void writeCodePoint(unsigned cp) {
    if (cp < 0x80) {
      if (detail::kPlain[cp]) {
        out += static_cast<char>(cp);
      } else {
        const detail::AsciiEscape& e = detail::kAsciiEscapes[cp];
        out.appendSmall(reinterpret_cast<const char*>(&e), e.size);
      }
    } else if (cp == 0x2028 || cp == 0x2029) {
      detail::appendHex4To(out, cp);
    } else {
      appendUtf8(out, cp);
    }
  }

  // Reads a string literal at pos into s, escapes resolved. Bytes that are
  // not valid UTF-8 are kept as they are; the writer turns them into \ufffd.
  bool readString(std::string& s) {
    s.clear();
    ++pos;  // the opening quote
    size_t run = pos;
    for (;;) {
      if (pos >= in.size()) return false;
      auto c = static_cast<unsigned char>(in[pos]);
      if (c == '"') {
        s.append(in.data() + run, pos - run);
        ++pos;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // A valid sequence holds no quote or backslash: skip it whole.
        size_t n = detail::utf8SequenceLength(in, pos);
        if (n == 0) n = 1;
        pos += n;
        continue;
      }
      if (c != '\\') {
        ++pos;
        continue;
      }
      s.append(in.data() + run, pos - run);
      if (!readEscape(s)) return false;
      run = pos;
    }
  }

  // The escape sequence at pos (its backslash), decoded and appended to s.
  bool readEscape(std::string& s) {
    long cp = escapedCodePoint();
    if (cp < 0) return false;
    appendUtf8(s, static_cast<unsigned>(cp));
    return true;
  }

  long escapedCodePoint() { return json::escapedCodePoint(in, pos); }

  bool number() {
    size_t start = pos;
    if (in[pos] == '-') ++pos;
    if (pos >= in.size() || !isDigit(in[pos])) return false;
    size_t digitsStart = pos;
    if (in[pos] == '0') {
      ++pos;
    } else {
      while (pos < in.size() && isDigit(in[pos])) ++pos;
    }
    size_t intDigits = pos - digitsStart;
    bool plainInteger = true;
    if (pos < in.size() && in[pos] == '.') {
      plainInteger = false;
      ++pos;
      if (pos >= in.size() || !isDigit(in[pos])) return false;
      while (pos < in.size() && isDigit(in[pos])) ++pos;
    }
    bool exponent = false;
    if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E')) {
      plainInteger = false;
      exponent = true;
      ++pos;
      if (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) ++pos;
      if (pos >= in.size() || !isDigit(in[pos])) return false;
      while (pos < in.size() && isDigit(in[pos])) ++pos;
    }
    std::string_view token = in.substr(start, pos - start);
    if (exponent && exponentBeyondReach(token)) return false;
    if (detail::writtenAsItStands(token)) {
      out.appendRun(token.data(), token.size(), in.data() + in.size());
      return true;
    }
    if (plainInteger && intDigits <= 15) {
      out += '0';  // -0
      return true;
    }
    if (shortDecimal(token, intDigits)) return true;
    numberText.assign(token);
    double d = std::strtod(numberText.c_str(), nullptr);
    if (!std::isfinite(d)) return false;
    auto text = formatNumber(d);
    if (!text) return false;
    out += *text;
    return true;
  }

  // A number with at most 15 significant digits, well inside the range of
  // normal doubles, reads as the nearest double, and the shortest digits
  // that read back as that double are its own: no two such decimals share a
  // double. So it is laid out from its digits as they stand, without strtod
  // and the shortest-digits search. Appends and returns true when so.
  bool shortDecimal(std::string_view token, size_t intDigits) {
    bool negative = token[0] == '-';
    size_t i = negative ? 1 : 0;
    digitsBuffer.clear();
    int leadingZeros = 0;
    for (; i < token.size() && (isDigit(token[i]) || token[i] == '.'); ++i) {
      if (token[i] == '.') continue;
      if (digitsBuffer.empty() && token[i] == '0') {
        ++leadingZeros;
        continue;
      }
      digitsBuffer += token[i];
    }
    while (!digitsBuffer.empty() && digitsBuffer.back() == '0') digitsBuffer.pop_back();
    if (digitsBuffer.size() > 15) return false;
    int exp = 0;
    if (i < token.size()) {  // 'e' or 'E', a sign, digits
      ++i;
      bool negativeExp = token[i] == '-';
      if (token[i] == '-' || token[i] == '+') ++i;
      if (token.size() - i > 6) return false;
      for (; i < token.size(); ++i) exp = exp * 10 + (token[i] - '0');
      if (negativeExp) exp = -exp;
    }
    if (digitsBuffer.empty()) {
      out += '0';  // a zero, -0 included
      return true;
    }
    int n = static_cast<int>(intDigits) - leadingZeros + exp;
    if (n <= -300 || n > 300) return false;
    numberText.clear();
    detail::layOutNumber(numberText, negative, digitsBuffer, n);
    out += numberText;
    return true;
  }

  // Byte order, as std::string compares: the prefixes decide unless they
  // are equal, and then what follows them, or failing that the length.
  static int compareKeys(const Member& a, const Member& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    std::string_view x = a.key(), y = b.key();
    const size_t n = std::min(x.size(), y.size());
    for (size_t k = 8; k < n; ++k) {
      if (x[k] != y[k])
        return static_cast<unsigned char>(x[k]) < static_cast<unsigned char>(y[k]) ? -1 : 1;
    }
    return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
  }

  bool enter() {
    if (depth >= kMaxDepth) return false;
    ++depth;
    return true;
  }

  bool array() {
    if (!enter()) return false;
    ++pos;
    out += '[';
    skipSpace();
    if (pos < in.size() && in[pos] == ']') {
      ++pos;
      out += ']';
      --depth;
      return true;
    }
    for (;;) {
      skipSpace();
      if (!value()) return false;
      skipSpace();
      if (pos >= in.size()) return false;
      if (in[pos] == ',') {
        ++pos;
        out += ',';
        continue;
      }
      if (in[pos] != ']') return false;
      ++pos;
      out += ']';
      --depth;
      return true;
    }
  }

  bool object() {
    if (!enter()) return false;
    ++pos;
    size_t level = static_cast<size_t>(depth);
    if (levels.size() <= level) {
      levels.resize(level + 1);
      shapes.resize(level + 1);
    }
    size_t count = 0;
    bool ordered = true;
    size_t open = out.size();
    out += '{';
    skipSpace();
    if (pos < in.size() && in[pos] == '}') {
      ++pos;
      out += '}';
      --depth;
      return true;
    }
    for (;;) {
      skipSpace();
      if (pos >= in.size() || in[pos] != '"') return false;
      std::vector<Member>& members = levels[level];
      if (members.size() <= count) {
        // Room for a typical object at once, not grown a member at a time.
        if (members.capacity() <= count) members.reserve(std::max<size_t>(16, 2 * count));
        members.resize(count + 1);
      }
      // levels may grow while the value below is read: index, never hold.
      std::string_view rawKey;
      {
        Member& m = levels[level][count];
        if (size_t end = plainStringEnd()) {
          rawKey = in.substr(pos, end - pos);
          m.plainKey = rawKey.substr(1, rawKey.size() - 2);
          m.isOwned = false;
          pos = end;
        } else if (readString(m.owned)) {
          m.isOwned = true;
        } else {
          return false;
        }
        m.setPrefix(in.data() + in.size());
      }
      skipSpace();
      if (pos >= in.size() || in[pos] != ':') return false;
      ++pos;
      skipSpace();
      if (count > 0) out += ',';
      size_t begin = out.size();
      if (!rawKey.empty()) {
        out.appendRun(rawKey.data(), rawKey.size(), in.data() + in.size());
      } else {
        out += '"';
        detail::appendEscapedTo(out, levels[level][count].owned);
        out += '"';
      }
      out += ':';
      if (!value()) return false;
      Member& m = levels[level][count];
      m.begin = begin;
      m.end = out.size();
      if (count > 0 && compareKeys(levels[level][count - 1], m) >= 0) ordered = false;
      ++count;
      skipSpace();
      if (pos >= in.size()) return false;
      if (in[pos] == ',') {
        ++pos;
        continue;
      }
      if (in[pos] != '}') return false;
      ++pos;
      break;
    }
    if (!ordered) reorder(levels[level], count, open, shapes[level]);
    out += '}';
    --depth;
    return true;
  }

  // Rewrites the members after out[open] ('{') in ascending key order; of
  // members with the same key the last one stays. shape: what the last
  // object out of order at this depth was, and is left as this one.
  void reorder(std::vector<Member>& members, size_t count, size_t open, Shape& shape) {
    const size_t* sorted;
    size_t kept;
    if (shape.matches(members, count)) {
      sorted = shape.order.data();
      kept = shape.order.size();
    } else {
      sortMembers(members, count);
      // Of equal keys, which the sort leaves in text order, the last one stays.
      kept = 0;
      for (size_t k = 0; k < count; ++k) {
        if (k + 1 < count && compareKeys(members[order[k]], members[order[k + 1]]) == 0)
          continue;
        order[kept++] = order[k];
      }
      sorted = order.data();
      shape.remember(members, count, sorted, kept);
    }
    if (out.size() - (open + 1) <= kSmallObject)
      reorderSmall(members, sorted, kept, open);
    else
      reorderLarge(members, sorted, kept, open);
  }

  // Up to this many bytes of members are rewritten through a copy on the
  // stack, in pieces of sixteen bytes.
  static constexpr size_t kSmallObject = 480;

  // A small object, the usual kind, is copied aside whole, and each member
  // back in its place as sixteen bytes at a time: a few instructions each,
  // where a library call per member would cost more than the bytes.
  void reorderSmall(const std::vector<Member>& members, const size_t* sorted, size_t kept,
                    size_t open) {
    const size_t first = open + 1;
    const size_t total = out.size() - first;
    // Room for a last piece that runs past what was written.
    out.reserveSlack(16);
    char* text = out.data();
    char aside[kSmallObject + 16];
    copyPieces(aside, text + first, total);
    size_t at = first;
    for (size_t k = 0; k < kept; ++k) {
      if (k > 0) text[at++] = ',';
      const Member& m = members[sorted[k]];
      const size_t n = m.end - m.begin;
      copyPieces(text + at, aside + (m.begin - first), n);
      at += n;
    }
    out.cut(at);
  }

  // Copies n bytes sixteen at a time, so up to fifteen more are read after
  // from + n and written after to + n.
  static void copyPieces(char* to, const char* from, size_t n) {
    for (size_t k = 0; k < n; k += 16) std::memcpy(to + k, from + k, 16);
  }

  // A large object is mostly one large member (the array of a list, say).
  // The others are copied aside, the largest is moved once, straight to
  // where it belongs, and the others are put around it: the bulk of the
  // text is copied once, where copying all out and back would copy it twice.
  void reorderLarge(const std::vector<Member>& members, const size_t* sorted, size_t kept,
                    size_t open) {
    size_t largest = 0;  // its place in sorted
    for (size_t k = 1; k < kept; ++k)
      if (members[sorted[k]].end - members[sorted[k]].begin >
          members[sorted[largest]].end - members[sorted[largest]].begin)
        largest = k;
    char* text = out.data();
    size_t before = 0;  // the bytes that go before the largest, commas too
    putAside.clear();
    for (size_t k = 0; k < kept; ++k) {
      const Member& m = members[sorted[k]];
      if (k < largest) before += m.end - m.begin + 1;
      if (k != largest) putAside.append(text + m.begin, m.end - m.begin);
    }
    const Member& big = members[sorted[largest]];
    const size_t first = open + 1;
    std::memmove(text + first + before, text + big.begin, big.end - big.begin);
    const char* saved = putAside.data();
    size_t at = first;
    for (size_t k = 0; k < kept; ++k) {
      if (k > 0) text[at++] = ',';
      const Member& m = members[sorted[k]];
      const size_t n = m.end - m.begin;
      if (k != largest) {
        std::memcpy(text + at, saved, n);
        saved += n;
      }
      at += n;
    }
    out.cut(at);
  }

  // Fills order with the members' places in ascending key order, equal keys
  // in text order.
  void sortMembers(const std::vector<Member>& members, size_t count) {
    order.resize(count);
    if (count <= 16) {
      // The usual object is small: insertion sort, which keeps equal keys
      // in the order they came.
      for (size_t i = 0; i < count; ++i) {
        size_t j = i;
        for (; j > 0 && compareKeys(members[order[j - 1]], members[i]) > 0; --j)
          order[j] = order[j - 1];
        order[j] = i;
      }
      return;
    }
    for (size_t i = 0; i < count; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      int c = compareKeys(members[a], members[b]);
      return c < 0 || (c == 0 && a < b);
    });
  }

  detail::StringWriter out;
  std::string_view in;
  size_t pos = 0;
  int depth = 0;
  std::string numberText;
  std::string digitsBuffer;
  std::unique_ptr<Scratch> scratch = takeScratch();
  std::vector<std::vector<Member>>& levels = scratch->levels;
  std::vector<Shape>& shapes = scratch->shapes;
  std::vector<size_t>& order = scratch->order;
  std::string& putAside = scratch->putAside;
};

}  // namespace

bool transcode(std::string& out, std::string_view text, int outerDepth) {
  Transcoder t(out, text, outerDepth);
  bool done = t.run();
  t.finish(done);
  return done;
}

}  // namespace tolvane::json
