#include "platform/json/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "platform/json/reader.h"
#include "platform/json/string_writer.h"
#include "platform/json/utf8.h"

namespace tolvane::json {

const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  const auto& obj = asObject();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

std::string_view kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Number: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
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
  size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view expText = sci.substr(ePos + 1);
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp10);
  detail::layOutNumber(out, negative, digits, exp10 + 1);
  return out;
}

void detail::layOutNumber(std::string& out, bool negative, std::string_view digits, int n) {
  if (negative) out += '-';
  // value = 0.digits * 10^n
  const int k = static_cast<int>(digits.size());
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<size_t>(n));
    out += '.';
    out += digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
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
    if (!err) err = text.error();
    out += "null";  // keeps the text well-formed; take() reports the error
  }
}

void Writer::integer(std::int64_t i) {
  beforeValue();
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
    case Value::Kind::Number: {
      const double d = v.asNumber();
      // A whole number below 10^15 is written as its integer: exact, and
      // what the shortest form gives (-0 included, which is 0).
      if (d == std::trunc(d) && std::fabs(d) < 1e15) {
        char buf[24];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
        w.append(buf, static_cast<size_t>(end - buf));
        break;
      }
      auto text = formatNumber(d);
      if (text) {
        w += *text;
      } else {
        if (!err) err = text.error();
        w.append("null", 4);  // keeps the text well-formed; take() reports the error
      }
      break;
    }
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

}  // namespace tolvane::json
