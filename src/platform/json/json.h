#pragma once
// The agent's JSON rules: a generic value, the reader that turns text into
// one, and the writer that every JSON text the agent sends or stores goes
// through.
//
// Writing is the agent's own, not the parsing library's: compact output,
// dictionary keys in ascending byte order, numbers in ECMAScript's shortest
// form, and strings escaped so that they are safe inside HTML (<, >, & and
// U+2028/U+2029 escaped) with every byte that does not begin a valid UTF-8
// sequence written as \ufffd.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/result.h"

namespace tolvane::json {

// Nesting deeper than this is refused when reading, so that a hostile text
// cannot exhaust the stack of the code that walks, copies and destroys values
// recursively (on any thread, sanitizer builds included). Nothing the portal
// or a POS terminal sends comes near it.
inline constexpr int kMaxDepth = 1000;

class Value {
 public:
  // Written: a value held as the text the writer wrote for it, which is
  // written again as it stands. The reader of an envelope holds a payload's
  // body so, which the agent passes on as text and never looks into.
  enum class Kind { Null, Bool, Number, String, Array, Object, Written };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  struct Written {
    std::string text;
    friend bool operator==(const Written&, const Written&) = default;
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data(b) {}
  Value(double d) : data(d) {}
  Value(int i) : data(static_cast<double>(i)) {}
  Value(std::int64_t i) : data(static_cast<double>(i)) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(std::string_view s) : data(std::string(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Object o) : data(std::move(o)) {}
  Value(Written w) : data(std::move(w)) {}

  Kind kind() const { return static_cast<Kind>(data.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }
  bool isWritten() const { return kind() == Kind::Written; }

  // Accessors assert the kind; check it first.
  bool asBool() const { return std::get<bool>(data); }
  double asNumber() const { return std::get<double>(data); }
  const std::string& asString() const { return std::get<std::string>(data); }
  const Array& asArray() const { return std::get<Array>(data); }
  Array& asArray() { return std::get<Array>(data); }
  const Object& asObject() const { return std::get<Object>(data); }
  Object& asObject() { return std::get<Object>(data); }
  const std::string& writtenText() const { return std::get<Written>(data).text; }
  std::string& writtenText() { return std::get<Written>(data).text; }

  // The member of an object with exactly this key, or null when this is not
  // an object or has no such member.
  const Value* find(std::string_view key) const;

  // Values of one kind compare by what they hold; a written value equals
  // any value whose written text is its text.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object, Written> data;
};

// "null", "bool", "number", "string", "array" or "object" ("value" for a
// written one).
std::string_view kindName(Value::Kind k);

// Reads one JSON text into a generic value. The whole text must be one value
// (surrounding whitespace allowed). Numbers become doubles, an integer beyond
// 2^53 rounded to the nearest one; a number too large for a double fails.
// When a key occurs twice in an object, the later value wins. Strings are
// read as reader.h tells.
Result<Value> parse(std::string_view text);

// Writes a value compactly by the agent's rules. Fails only for a number that
// JSON cannot hold (NaN, infinities); values read by parse always succeed.
Result<std::string> write(const Value& v);

// A string literal, quotes included, appended to out.
void writeString(std::string& out, std::string_view s);

// A double as ECMAScript's Number::toString writes it: shortest digits that
// read back as the same value, plain notation for 1e-6 <= |x| < 1e21,
// exponent notation (1e-7, 1.5e+300) otherwise. -0 is written as 0.
// NaN and infinities fail.
Result<std::string> formatNumber(double d);

// Builds one JSON text piece by piece, placing the commas and colons. The
// caller keeps the nesting balanced and calls key() before each member value.
// A number that cannot be written does not stop the building; take() then
// gives the first such error.
class Writer {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view s);
  void number(double d);
  void integer(std::int64_t i);
  void boolean(bool b);
  void null();
  void value(const Value& v);

  // The text written so far, or the first error; the writer is then empty.
  Result<std::string> take();

 private:
  void beforeValue();

  std::string out;
  // One entry per open object or array: whether it holds a value yet.
  std::vector<bool> nonEmpty;
  bool afterKey = false;
  std::optional<Error> err;
};

}  // namespace tolvane::json
