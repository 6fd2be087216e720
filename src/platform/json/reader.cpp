#include "platform/json/reader.h"

// Boost.JSON's parser, driven through its handler interface, and its
// implementation compiled into this one file rather than linked from the
// separate boost_json library.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/core/format.h"

namespace tolvane::json {

namespace {

namespace bj = boost::json;

// A JSON number's value, correctly rounded. from_chars is the fast way;
// where it finds the value out of range, strtod gives the infinity or the
// tiny value (0 or a denormal) that the rules take.
double readDouble(const std::string& text) {
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && end == text.data() + text.size()) return d;
  return std::strtod(text.c_str(), nullptr);
}

// Boost.JSON's events, passed on to the agent's handler: strings and keys
// that come in parts are put together first, and a number that is not an
// integer is read again from its text, correctly rounded, so
// that every reading of a number in the agent agrees (the transcoder's
// included), whatever the library's own conversion gives.
class Adapter {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit Adapter(Handler& handler) : h(handler) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    h.objectBegin();
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    h.objectEnd();
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    h.arrayBegin();
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    h.arrayEnd();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    h.key(whole(s));
    parted = false;
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    h.string(whole(s));
    parted = false;
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    numberText.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, bj::string_view s, bj::error_code&) {
    h.number(static_cast<double>(v), v, literal(s));
    numberText.clear();
    return true;
  }
  bool on_uint64(std::uint64_t v, bj::string_view s, bj::error_code&) {
    std::optional<std::int64_t> exact;
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      exact = static_cast<std::int64_t>(v);
    h.number(static_cast<double>(v), exact, literal(s));
    numberText.clear();
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    numberText.append(s.data(), s.size());
    const double d = readDouble(numberText);
    if (exponentBeyondReach(numberText) || !std::isfinite(d)) {
      numberText.clear();
      overflow = true;
      ec = bj::error::exponent_overflow;
      return false;
    }
    h.number(d, std::nullopt, numberText);
    numberText.clear();
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    h.boolean(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    h.null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  bool overflow = false;

 private:
  void part(bj::string_view s) {
    if (!parted) pieces.clear();
    parted = true;
    pieces.append(s.data(), s.size());
  }
  // A number's whole literal: its last part, after any that came before.
  std::string_view literal(bj::string_view s) {
    if (numberText.empty()) return std::string_view(s.data(), s.size());
    numberText.append(s.data(), s.size());
    return numberText;
  }
  std::string_view whole(bj::string_view s) {
    if (!parted) return std::string_view(s.data(), s.size());
    pieces.append(s.data(), s.size());
    return pieces;
  }

  Handler& h;
  bool parted = false;
  std::string pieces;
  std::string numberText;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the text ends in the start of a literal cut short ("nul").
bool endsInPartOfLiteral(std::string_view t) {
  size_t i = t.size();
  while (i > 0 && t[i - 1] >= 'a' && t[i - 1] <= 'z') --i;
  const std::string_view word = t.substr(i);
  if (word.empty()) return false;
  size_t before = i;
  while (before > 0 && isSpace(t[before - 1])) --before;
  if (before > 0 && t[before - 1] != '[' && t[before - 1] != ',' && t[before - 1] != ':')
    return false;
  for (std::string_view literal : {"true", "false", "null"})
    if (literal.starts_with(word)) return true;
  return false;
}

// What went wrong at offset `at` of text, in the agent's words.
std::string describe(std::string_view t, size_t at, const bj::error_code& ec, bool overflow) {
  if (ec == bj::error::too_deep) return "json: exceeded max depth";
  std::string what;
  if (overflow || ec == bj::error::exponent_overflow) {
    what = "number overflow";
  } else if (ec == bj::error::incomplete) {
    what = endsInPartOfLiteral(t) ? "invalid literal" : "unexpected end of input";
  } else if (!ec) {
    what = at < t.size() && t[at] == '\0' ? "unexpected NUL byte" : "expected end of input";
  } else if (at < t.size() && t[at] == '\0') {
    what = "unexpected NUL byte";
  } else if (at < t.size() && static_cast<unsigned char>(t[at]) < 0x20) {
    // White space too: it is a fault only inside a string.
    what = "unexpected control character";
  } else if (ec == bj::error::expected_hex_digit || ec == bj::error::invalid_escape ||
             ec == bj::error::illegal_leading_surrogate ||
             ec == bj::error::illegal_trailing_surrogate || (at > 0 && t[at - 1] == '\\')) {
    what = "invalid escape sequence";
  } else if (at < t.size() && (t[at] == 't' || t[at] == 'f' || t[at] == 'n')) {
    what = "invalid literal";
  } else {
    what = "syntax error";
  }
  const std::string_view before = t.substr(0, std::min(at, t.size()));
  const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const size_t lineStart = before.rfind('\n');
  const size_t column = lineStart == std::string_view::npos ? before.size() + 1
                                                            : before.size() - lineStart;
  return Sprintf("json: parse error at line %d, column %d: %s", line, column, what);
}

std::optional<std::string> readOnce(std::string_view text, Handler& h) {
  bj::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = static_cast<std::size_t>(kMaxDepth);
  bj::basic_parser<Adapter> parser(options, h);
  bj::error_code ec;
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used == text.size()) return std::nullopt;
  return describe(text, used, ec, parser.handler().overflow);
}

int hex4(std::string_view t, size_t at) {
  if (at + 4 > t.size()) return -1;
  int v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = t[k];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

// A copy of text with every escape of a lone surrogate replaced by \ufffd,
// which is of the same length, so that what an error says of a place in
// the copy holds for the text. Nothing when there is no such escape.
std::optional<std::string> withoutLoneSurrogates(std::string_view t) {
  std::optional<std::string> fixed;
  size_t i = t.find('\\');
  while (i != std::string_view::npos && i + 1 < t.size()) {
    if (t[i + 1] != 'u') {
      i = t.find('\\', i + 2);
      continue;
    }
    const int cp = hex4(t, i + 2);
    bool lone = false;
    size_t next = i + 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const bool paired = t.substr(i + 6, 2) == "\\u" && hex4(t, i + 8) >= 0xDC00 &&
                          hex4(t, i + 8) <= 0xDFFF;
      if (paired) next = i + 12;
      else lone = true;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      lone = true;
    } else if (cp < 0) {
      next = i + 2;
    }
    if (lone) {
      if (!fixed) fixed.emplace(t);
      fixed->replace(i, 6, "\\ufffd");
    }
    i = next < t.size() ? t.find('\\', next) : std::string_view::npos;
  }
  return fixed;
}

}  // namespace

bool exponentBeyondReach(std::string_view number) {
  const size_t e = number.find_first_of("eE");
  if (e == std::string_view::npos) return false;
  std::string_view digits = number.substr(e + 1);
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  return digits.size() > 9;
}

Status read(std::string_view text, Handler& h) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail("json: parse error at line 1, column 1: unexpected byte order mark");
  auto error = readOnce(text, h);
  if (!error) return ok();
  // The parser refuses an escape of a lone surrogate, which the rules read
  // as U+FFFD: the rare text that holds one is read again with \ufffd in
  // its place.
  if (auto fixed = withoutLoneSurrogates(text)) {
    h.restart();
    error = readOnce(*fixed, h);
    if (!error) return ok();
  }
  return fail(std::move(*error));
}

// ValueBuilder

Value& ValueBuilder::slot() {
  if (open.empty()) {
    whole = true;
    return root;
  }
  Value* top = open.back();
  if (top->isArray()) return top->asArray().emplace_back();
  Value& member = top->asObject()[std::move(pendingKey)];
  pendingKey.clear();
  member = Value();  // a key given again: the later value wins
  return member;
}

void ValueBuilder::objectBegin() {
  Value& v = slot();
  v = Value(Value::Object{});
  open.push_back(&v);
}

void ValueBuilder::objectEnd() { open.pop_back(); }

void ValueBuilder::arrayBegin() {
  Value& v = slot();
  v = Value(Value::Array{});
  open.push_back(&v);
}

void ValueBuilder::arrayEnd() { open.pop_back(); }

void ValueBuilder::key(std::string_view k) { pendingKey.assign(k); }

void ValueBuilder::string(std::string_view s) { slot() = Value(s); }

void ValueBuilder::number(double d, std::optional<std::int64_t>, std::string_view) {
  slot() = Value(d);
}

void ValueBuilder::boolean(bool b) { slot() = Value(b); }

void ValueBuilder::null() { slot() = Value(); }

void ValueBuilder::put(Value v) { slot() = std::move(v); }

void ValueBuilder::restart() {
  root = Value();
  whole = false;
  open.clear();
  pendingKey.clear();
}

Value ValueBuilder::take() {
  Value v = std::move(root);
  restart();
  return v;
}

}  // namespace tolvane::json
