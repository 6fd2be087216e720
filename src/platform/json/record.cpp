#include "platform/json/record.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/core/format.h"
#include "platform/json/utf8.h"

namespace tolvane::json {

namespace {

// nlohmann refuses strings that are not valid UTF-8, but the agent must read
// them (a POS answer may carry any bytes) and keep the bytes, so that the
// writer later turns each into \ufffd. Before parsing, each invalid byte b is
// swapped for the private-use character U+10FF00+b (F4 8F BC..BF xx), and the
// strings the parser hands back are mapped back to the original bytes.
//
// That is ambiguous only when the text itself holds characters of that range
// (raw, or escaped with a \udbff high surrogate). Then the invalid bytes are
// replaced by U+FFFD instead, which the writer's output cannot tell apart
// from \ufffd for any reader.
struct PreparedText {
  std::string text;
  bool markers = false;
};

std::optional<PreparedText> prepare(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = detail::utf8SequenceLength(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return std::nullopt;  // all valid: parse as it is

  PreparedText p;
  p.markers = !detail::holdsMarkerRange(s);
  p.text.reserve(s.size() + 16);
  p.text.append(s.substr(0, i));
  while (i < s.size()) {
    size_t n = detail::utf8SequenceLength(s, i);
    if (n > 0) {
      p.text.append(s.substr(i, n));
      i += n;
      continue;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (p.markers) {
      p.text += static_cast<char>(0xF4);
      p.text += static_cast<char>(0x8F);
      p.text += static_cast<char>(0xBC + (b >> 6));
      p.text += static_cast<char>(0x80 | (b & 0x3F));
    } else {
      p.text += "\xEF\xBF\xBD";
    }
    ++i;
  }
  return p;
}

std::string unmark(std::string s) {
  size_t pos = s.find('\xF4');
  if (pos == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  out.append(s, 0, pos);
  for (size_t i = pos; i < s.size();) {
    auto c = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (c(0) == 0xF4 && i + 3 < s.size() && c(1) == 0x8F && c(2) >= 0xBC) {
      out += static_cast<char>(((c(2) - 0xBC) << 6) | (c(3) & 0x3F));
      i += 4;
    } else {
      out += s[i++];
    }
  }
  return out;
}

class NodeBuilder {
 public:
  using Json = nlohmann::json;

  explicit NodeBuilder(bool useMarkers) : markers(useMarkers) {}

  bool null() {
    slot();
    return true;
  }
  bool boolean(bool b) {
    Node& n = slot();
    n.kind = Value::Kind::Bool;
    n.boolean = b;
    return true;
  }
  bool number_integer(Json::number_integer_t v) {
    Node& n = slot();
    n.kind = Value::Kind::Number;
    n.number = static_cast<double>(v);
    n.exactInteger = v;
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    Node& n = slot();
    n.kind = Value::Kind::Number;
    n.number = static_cast<double>(v);
    if (v <= static_cast<Json::number_unsigned_t>(INT64_MAX))
      n.exactInteger = static_cast<std::int64_t>(v);
    return true;
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    Node& n = slot();
    n.kind = Value::Kind::Number;
    n.number = v;
    return true;
  }
  bool string(Json::string_t& s) {
    Node& n = slot();
    n.kind = Value::Kind::String;
    n.text = markers ? unmark(std::move(s)) : std::move(s);
    return true;
  }
  bool binary(Json::binary_t&) { return false; }  // not produced by JSON text
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool key(Json::string_t& k) {
    stack.back()->members.push_back(Member{markers ? unmark(std::move(k)) : std::move(k), Node{}});
    return true;
  }
  bool end_object() {
    stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() {
    stack.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error = "json: " + std::string(what);
    return false;
  }

  Node root;
  std::string error;

 private:
  Node& slot() {
    if (stack.empty()) return root;
    Node* top = stack.back();
    if (top->kind == Value::Kind::Array) return top->items.emplace_back();
    return top->members.back().value;
  }

  bool open(Value::Kind kind) {
    if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
      error = "json: exceeded max depth";
      return false;
    }
    Node& n = slot();
    n.kind = kind;
    stack.push_back(&n);
    return true;
  }

  bool markers;
  // Open containers. A pointer stays valid: only the innermost container
  // grows while it is open.
  std::vector<Node*> stack;
};

// Is key equal to the field's ASCII key without regard to case? Besides
// ASCII letters, U+017F (long s) folds to s and U+212A (Kelvin sign) to k.
bool equalFold(std::string_view key, std::string_view field) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    char f = static_cast<char>(std::tolower(static_cast<unsigned char>(field[j])));
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (std::tolower(c) != f) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF" && f == 's') {
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA" && f == 'k') {
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  return i == key.size() && j == field.size();
}

std::string numberText(double d) { return formatNumber(d).value_or("?"); }

}  // namespace

Result<Node> parseNode(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return fail("json: parse error at line 1, column 1: unexpected byte order mark");
  }
  const std::string_view original = text;
  auto prepared = prepare(text);
  if (prepared) text = prepared->text;
  NodeBuilder builder(prepared && prepared->markers);
  try {
    bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                        nlohmann::json::input_format_t::json, true, false);
    if (!ok) return fail(builder.error.empty() ? "json: invalid text" : builder.error);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  // The underlying reader takes a NUL byte for the end of the text, so
  // "{}\0anything" would read as {} with the rest dropped. A raw NUL is
  // never valid JSON (inside a string it must be escaped).
  if (size_t nul = original.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = original.substr(0, nul);
    const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const size_t lineStart = before.rfind('\n');
    const size_t column = lineStart == std::string_view::npos ? nul + 1 : nul - lineStart;
    return fail(Sprintf("json: parse error at line %d, column %d: unexpected NUL byte", line, column));
  }
  return std::move(builder.root);
}

Value toValue(const Node& n) {
  switch (n.kind) {
    case Value::Kind::Null: return Value();
    case Value::Kind::Bool: return Value(n.boolean);
    case Value::Kind::Number: return Value(n.number);
    case Value::Kind::String: return Value(n.text);
    case Value::Kind::Array: {
      Value::Array items;
      items.reserve(n.items.size());
      for (const auto& item : n.items) items.push_back(toValue(item));
      return Value(std::move(items));
    }
    case Value::Kind::Object: {
      Value::Object obj;
      for (const auto& [k, member] : n.members) obj.insert_or_assign(k, toValue(member));
      return Value(std::move(obj));
    }
  }
  return Value();
}

RecordReader::RecordReader(std::string recordName) : name(std::move(recordName)) {}

RecordReader& RecordReader::add(std::string key, std::function<void()> onNull,
                                std::function<Status(const Node&, const std::string&)> onValue) {
  fields.push_back(Field{std::move(key), std::move(onNull), std::move(onValue)});
  return *this;
}

std::unexpected<Error> RecordReader::typeError(const Node& n, const std::string& path,
                                               std::string_view wanted) {
  std::string what(kindName(n.kind));
  if (n.kind == Value::Kind::Number) what += " " + numberText(n.number);
  return fail(Sprintf("json: cannot unmarshal %s into field %s of type %s", what, path, wanted));
}

RecordReader& RecordReader::string(std::string key, std::string& out) {
  return add(std::move(key), [] {}, [&out](const Node& n, const std::string& path) -> Status {
    if (n.kind != Value::Kind::String) return typeError(n, path, "string");
    out = n.text;
    return ok();
  });
}

RecordReader& RecordReader::optString(std::string key, std::optional<std::string>& out) {
  return add(std::move(key), [&out] { out.reset(); },
             [&out](const Node& n, const std::string& path) -> Status {
               if (n.kind != Value::Kind::String) return typeError(n, path, "string");
               out = n.text;
               return ok();
             });
}

RecordReader& RecordReader::optBool(std::string key, std::optional<bool>& out) {
  return add(std::move(key), [&out] { out.reset(); },
             [&out](const Node& n, const std::string& path) -> Status {
               if (n.kind != Value::Kind::Bool) return typeError(n, path, "bool");
               out = n.boolean;
               return ok();
             });
}

RecordReader& RecordReader::number(std::string key, double& out) {
  return add(std::move(key), [] {}, [&out](const Node& n, const std::string& path) -> Status {
    if (n.kind != Value::Kind::Number) return typeError(n, path, "float64");
    out = n.number;
    return ok();
  });
}

RecordReader& RecordReader::integer(std::string key, std::int64_t& out) {
  return add(std::move(key), [] {}, [&out](const Node& n, const std::string& path) -> Status {
    if (n.kind != Value::Kind::Number) return typeError(n, path, "int64");
    if (n.exactInteger) {
      out = *n.exactInteger;
      return ok();
    }
    // 2^63 is exact as a double; every whole double below it fits.
    constexpr double kLimit = 9223372036854775808.0;
    if (n.number != std::trunc(n.number) || n.number < -kLimit || n.number >= kLimit)
      return typeError(n, path, "int64");
    out = static_cast<std::int64_t>(n.number);
    return ok();
  });
}

RecordReader& RecordReader::any(std::string key, std::optional<Value>& out) {
  return add(std::move(key), [&out] { out.reset(); },
             [&out](const Node& n, const std::string&) -> Status {
               out = toValue(n);
               return ok();
             });
}

RecordReader& RecordReader::stringMap(std::string key, std::map<std::string, std::string>& out) {
  return add(std::move(key), [] {}, [&out](const Node& n, const std::string& path) -> Status {
    if (n.kind != Value::Kind::Object) return typeError(n, path, "map of strings");
    for (const auto& [k, member] : n.members) {
      if (member.kind == Value::Kind::Null) {
        out[k];  // a null entry holds the empty text
        continue;
      }
      if (member.kind != Value::Kind::String) return typeError(member, path, "string");
      out[k] = member.text;
    }
    return ok();
  });
}

const RecordReader::Field* RecordReader::match(std::string_view key) const {
  for (const auto& f : fields)
    if (f.key == key) return &f;
  for (const auto& f : fields)
    if (equalFold(key, f.key)) return &f;
  return nullptr;
}

Status RecordReader::read(const Node& node) const {
  if (node.kind == Value::Kind::Null) return ok();
  if (node.kind != Value::Kind::Object) {
    return fail(Sprintf("json: cannot unmarshal %s into value of type %s", kindName(node.kind),
                        name));
  }
  for (const auto& [key, member] : node.members) {
    const Field* f = match(key);
    if (!f) continue;
    if (member.kind == Value::Kind::Null) {
      f->onNull();
      continue;
    }
    if (auto st = f->onValue(member, name + "." + f->key); !st) return st;
  }
  return ok();
}

Status decodeRecord(std::string_view text, const RecordReader& reader) {
  auto node = parseNode(text);
  if (!node) return std::unexpected(node.error());
  return reader.read(*node);
}

}  // namespace tolvane::json
