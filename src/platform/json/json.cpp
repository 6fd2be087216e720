#include "platform/json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "platform/json/reader.h"
#include "platform/json/string_writer.h"
#include "platform/json/utf8.h"

namespace tolvane::json {

// The pointer aims into this value's own map, so it is good only while that member exists.
const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  const auto& obj = asObject();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

bool operator==(const Value& a, const Value& b) {
  if (a.isWritten() == b.isWritten()) return a.data == b.data;
  const Value& written = a.isWritten() ? a : b;
  auto text = write(a.isWritten() ? b : a);
  return text && *text == written.writtenText();
}

std::string_view kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
    case Value::Kind::Written: return "value";
  }
  return "value";
}

Result<Value> parse(std::string_view text) {
  ValueBuilder builder;
  if (auto st = read(text, builder); !st) return std::unexpected(st.error());
  return builder.take();
}

void writeString(std::string& out, std::string_view s) {
  detail::StringWriter w(out, s.size() + s.size() / 8 + 8);
  w += '"';
  detail::appendEscapedTo(w, s);
  w += '"';
  w.done(true);
}

bool detail::appendEscaped(std::string& out, std::string_view s) {
  detail::StringWriter w(out, s.size() + s.size() / 8 + 8);
  bool invalid = detail::appendEscapedTo(w, s);
  w.done(true);
  return invalid;
}

Result<std::string> formatNumber(double d) {
  if (!std::isfinite(d)) {
    return fail(std::string("json: unsupported value: ") +
                (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
  }
  // Zero must leave early: -0 compares equal to 0 here, but would otherwise keep its sign in the
  // layout below.
  if (d == 0) return std::string("0");  // -0 included, as ECMAScript does

  // Shortest round-trip digits, then laid out by ECMAScript's rules.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return fail("json: cannot format number");
  std::string_view sci(buf, static_cast<size_t>(end - buf));

  std::string out;
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  // For 123.45 the text is 1.2345e+02, giving digits "12345" and exponent 2.
  size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view expText = sci.substr(ePos + 1);
  // from_chars rejects a leading plus and would leave exp10 at 0; a minus it reads itself.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp10);
  // The layout puts the point before the first digit, not after it, hence the extra one:
  // 1.2345e+02 is 0.12345 * 10^3.
  detail::layOutNumber(out, negative, digits, exp10 + 1);
  return out;
}

void detail::layOutNumber(std::string& out, bool negative, std::string_view digits, int n) {
  if (negative) out += '-';
  // value = 0.digits * 10^n
  const int k = static_cast<int>(digits.size());
  // Whole numbers: 1500 has digits "15" and n = 4, so two zeros follow. 1e21 has n = 22 and takes
  // the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<size_t>(n));
    out += '.';
    out += digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.000001 has n = -5, so five zeros precede the "1"; 1e-7 has n = -6 and falls through to the
    // exponent form.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
}

Result<std::string> write(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

void Writer::beforeValue() {
  // key() has already placed any comma, so the value after it must add none. The flag serves one
  // value only.
  if (afterKey) {
    afterKey = false;
    return;
  }
  if (!nonEmpty.empty()) {
    if (nonEmpty.back()) out += ',';
    nonEmpty.back() = true;
  }
}

void Writer::beginObject() {
  beforeValue();
  out += '{';
  // Pushed after beforeValue(), which has to mark the parent, not this new object, as holding a
  // value.
  nonEmpty.push_back(false);
}

void Writer::endObject() {
  out += '}';
  if (!nonEmpty.empty()) nonEmpty.pop_back();
}

void Writer::beginArray() {
  beforeValue();
  out += '[';
  nonEmpty.push_back(false);
}

void Writer::endArray() {
  out += ']';
  if (!nonEmpty.empty()) nonEmpty.pop_back();
}

void Writer::key(std::string_view name) {
  beforeValue();
  writeString(out, name);
  out += ':';
  afterKey = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  writeString(out, s);
}

void Writer::number(double d) {
  beforeValue();
  auto text = formatNumber(d);
  if (text) {
    out += *text;
  } else {
    // Later failures must not replace the first error.
    if (!err) err = text.error();
    out += "null";  // keeps the text well-formed; take() reports the error
  }
}

void Writer::integer(std::int64_t i) {
  beforeValue();
  // Skips the double conversion, so 9007199254740993 keeps its last digit.
  out += std::to_string(i);
}

void Writer::boolean(bool b) {
  beforeValue();
  out += b ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out += "null";
}

namespace {

// A number as the writer writes it; err: see writeValueTo.
void writeNumberTo(detail::StringWriter& w, double d, std::optional<Error>& err) {
  // A whole number below 10^15 is written as its integer: exact, and what
  // the shortest form gives (-0 included, which is 0).
  if (d == std::trunc(d) && std::fabs(d) < 1e15) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
    w.append(buf, static_cast<size_t>(end - buf));
    return;
  }
  auto text = formatNumber(d);
  if (text) {
    w += *text;
  } else {
    if (!err) err = text.error();
    w.append("null", 4);  // keeps the text well-formed; take() reports the error
  }
}

// A value and all it holds, written straight into one StringWriter: one
// growing buffer for the whole value, where a string or number at a time
// would each size the text anew. err: the first number that cannot be
// written (written as null meanwhile).
void writeValueTo(detail::StringWriter& w, const Value& v, std::optional<Error>& err) {
  switch (v.kind()) {
    case Value::Kind::Null: w.append("null", 4); break;
    case Value::Kind::Bool:
      if (v.asBool()) w.append("true", 4);
      else w.append("false", 5);
      break;
    case Value::Kind::Number: writeNumberTo(w, v.asNumber(), err); break;
    case Value::Kind::String:
      w += '"';
      detail::appendEscapedTo(w, v.asString());
      w += '"';
      break;
    case Value::Kind::Array: {
      w += '[';
      bool first = true;
      for (const auto& item : v.asArray()) {
        if (!first) w += ',';
        first = false;
        writeValueTo(w, item, err);
      }
      w += ']';
      break;
    }
    case Value::Kind::Object: {
      w += '{';
      bool first = true;
      // std::map with std::less orders keys by their bytes (char_traits
      // compares as unsigned char), which is the order the rules require.
      for (const auto& [k, item] : v.asObject()) {
        if (!first) w += ',';
        first = false;
        w += '"';
        detail::appendEscapedTo(w, k);
        w.append("\":", 2);
        writeValueTo(w, item, err);
      }
      w += '}';
      break;
    }
    case Value::Kind::Written: w += v.writtenText(); break;
  }
}

}  // namespace

void Writer::value(const Value& v) {
  beforeValue();
  detail::StringWriter w(out, 64);
  writeValueTo(w, v, err);
  w.done(true);
}

Result<std::string> Writer::take() {
  std::string text = std::move(out);
  // A moved-from string has unspecified contents, so it is cleared for reuse.
  out.clear();
  nonEmpty.clear();
  afterKey = false;
  if (err) {
    Error e = std::move(*err);
    err.reset();
    return std::unexpected(std::move(e));
  }
  return text;
}

// TextBuilder

TextBuilder::TextBuilder() : w(out, 256) {}

void TextBuilder::beforeValue() {
  if (open.empty()) {
    whole = true;
    return;
  }
  Open& top = open.back();
  if (top.object) return;  // the member's key is written
  if (top.any) w += ',';
  top.any = true;
}

void TextBuilder::objectBegin() {
  beforeValue();
  w += '{';
  open.push_back(Open{true, false, true, w.size(), members.size(), keys.size()});
}

void TextBuilder::arrayBegin() {
  beforeValue();
  w += '[';
  open.push_back(Open{false, false, true, w.size(), members.size(), keys.size()});
}

void TextBuilder::arrayEnd() {
  w += ']';
  open.pop_back();
}

void TextBuilder::key(std::string_view k) {
  Open& top = open.back();
  if (top.any) {
    const Member& last = members.back();
    members.back().end = w.size();
    if (top.sorted && k <= std::string_view(keys).substr(last.key, last.keySize))
      top.sorted = false;
    w += ',';
  }
  top.any = true;
  members.push_back(Member{keys.size(), k.size(), w.size(), 0});
  keys.append(k);
  w += '"';
  detail::appendEscapedTo(w, k);
  w.append("\":", 2);
}

// Members that came in ascending order of their keys, each key once, stay
// as they were written. Others are put in that order, the later of equal
// keys kept: what a generic value's map holds and write() gives.
void TextBuilder::objectEnd() {
  const Open top = open.back();
  open.pop_back();
  if (top.any) members.back().end = w.size();
  if (!top.sorted) putInOrder(top);
  members.resize(top.firstMember);
  keys.resize(top.keysStart);
  w += '}';
}

// The objects of a list mostly share their keys, in the same order: the
// order found for the last object at a depth serves the next one there
// that has the same keys, where a sort would take some dozens of compares.
void TextBuilder::putInOrder(const Open& top) {
  const size_t first = top.firstMember;
  const size_t count = members.size() - first;
  const std::string_view objectKeys = std::string_view(keys).substr(top.keysStart);
  if (shapes.size() <= open.size()) shapes.resize(open.size() + 1);
  Shape& shape = shapes[open.size()];
  bool same = shape.keys == objectKeys && shape.sizes.size() == count;
  for (size_t i = 0; same && i < count; ++i) same = shape.sizes[i] == members[first + i].keySize;
  if (!same) {
    auto keyOf = [&](size_t i) {
      return std::string_view(keys).substr(members[first + i].key, members[first + i].keySize);
    };
    order.resize(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    // Equal keys stay in the order they came; of each run of them the
    // last is kept.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const int c = keyOf(a).compare(keyOf(b));
      return c < 0 || (c == 0 && a < b);
    });
    size_t kept = 0;
    for (size_t k = 0; k < count; ++k) {
      if (k + 1 < count && keyOf(order[k]) == keyOf(order[k + 1])) continue;
      order[kept++] = order[k];
    }
    order.resize(kept);
    // Only small objects are remembered, so that what is kept stays small.
    shape.keys.clear();
    shape.sizes.clear();
    shape.order.clear();
    if (count <= Shape::kMembers && objectKeys.size() <= Shape::kKeyBytes) {
      shape.keys.assign(objectKeys);
      for (size_t i = 0; i < count; ++i) shape.sizes.push_back(members[first + i].keySize);
      shape.order = order;
    }
  }
  const std::vector<size_t>& kept = same ? shape.order : order;
  scratch.clear();
  for (size_t i : kept) {
    if (!scratch.empty()) scratch += ',';
    const Member& m = members[first + i];
    scratch.append(w.begin() + m.begin, m.end - m.begin);
  }
  w.cut(top.start);
  w.append(scratch.data(), scratch.size());
}

void TextBuilder::string(std::string_view s) {
  beforeValue();
  w += '"';
  detail::appendEscapedTo(w, s);
  w += '"';
}

void TextBuilder::number(double d, std::optional<std::int64_t>, std::string_view literal) {
  beforeValue();
  if (detail::writtenAsItStands(literal)) w.append(literal.data(), literal.size());
  else writeNumberTo(w, d, err);
}

void TextBuilder::boolean(bool b) {
  beforeValue();
  if (b) w.append("true", 4);
  else w.append("false", 5);
}

void TextBuilder::null() {
  beforeValue();
  w.append("null", 4);
}

void TextBuilder::restart() {
  w.cut(0);
  open.clear();
  members.clear();
  keys.clear();
  whole = false;
  err.reset();
}

Result<std::string> TextBuilder::take() {
  w.done(true);
  if (err) return std::unexpected(std::move(*err));
  return std::move(out);
}

}  // namespace tolvane::json
