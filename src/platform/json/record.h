#pragma once
// Reading JSON texts into the agent's records.
//
// A record is filled from the members of one object in the order they appear
// in the text. Each member is matched to a field by its exact key or, failing
// that, by the first field (in the order the fields were declared) whose key
// equals it without regard to letter case. So when two members land on the
// same field, the later one in the text wins, whatever their spelling.
// Unknown members are ignored; a null member leaves a field absent (optional
// fields) or as it was (plain fields). A member of the wrong JSON type makes
// the whole record fail with a message naming the record and field.
// A top-level null gives a record with every field left as it was.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace tolvane::json {

struct Member;

// A parsed JSON text that keeps what records need and generic values drop:
// object members in text order with duplicates, and integer literals exact.
//
// Members are a named struct declared ahead rather than a std::pair: a
// vector may hold a type that is not yet complete, a pair may not, and clang
// instantiates the pair early once vector's members are constexpr.
struct Node {
  Value::Kind kind = Value::Kind::Null;
  bool boolean = false;
  double number = 0;
  std::optional<std::int64_t> exactInteger;  // an integer literal that fits
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Node value;
};

// Is key the field's ASCII key without regard to case? Besides ASCII
// letters, U+017F (long s) folds to s and U+212A (Kelvin sign) to k.
bool equalFold(std::string_view key, std::string_view field);

// Reads one JSON text by the same rules as parse.
Result<Node> parseNode(std::string_view text);

// The generic value of a node: later duplicates win.
Value toValue(const Node& n);

// The node that reading the written text of a generic value gives, without
// the text: members in key order, a whole number below 2^63 as an exact
// integer too. Fails as write() fails, for a number JSON cannot hold.
Result<Node> toNode(const Value& v);

// Declares the fields of one record, then reads a node into them. The
// references handed in must outlive read().
class RecordReader {
 public:
  // name is the record's type name used in error messages ("WSMessage").
  explicit RecordReader(std::string recordName);

  RecordReader& string(std::string key, std::string& out);
  RecordReader& optString(std::string key, std::optional<std::string>& out);
  RecordReader& optBool(std::string key, std::optional<bool>& out);
  RecordReader& number(std::string key, double& out);
  // A JSON number with a whole value in the range of int64 (8080 and 8080.0
  // alike); a fraction or a value out of range is a type error.
  RecordReader& integer(std::string key, std::int64_t& out);
  // Any JSON value, held as a generic value; null leaves it absent.
  RecordReader& any(std::string key, std::optional<Value>& out);
  // An object of strings; its members are added to out (a null member value
  // adds an empty string).
  RecordReader& stringMap(std::string key, std::map<std::string, std::string>& out);

  // A nested record: read is called with the member's object node and the
  // record to fill, created when absent. typeName names the nested record
  // in error messages.
  template <class T>
  RecordReader& record(std::string key, std::string typeName, std::optional<T>& out,
                       std::function<Status(const Node&, T&)> read) {
    Field f;
    f.key = std::move(key);
    f.onNull = [&out] { out.reset(); };
    f.onValue = [&out, typeName = std::move(typeName), read = std::move(read)](
                    const Node& n, const std::string& path) -> Status {
      if (n.kind != Value::Kind::Object) return typeError(n, path, typeName);
      if (!out) out.emplace();
      return read(n, *out);
    };
    fields.push_back(std::move(f));
    return *this;
  }

  // Fills the declared fields from node. A node that is neither an object
  // nor null fails.
  Status read(const Node& node) const;

  // The "json: cannot unmarshal ..." error for a member of the wrong type.
  static std::unexpected<Error> typeError(const Node& n, const std::string& path,
                                          std::string_view wanted);

 private:
  struct Field {
    std::string key;
    std::function<void()> onNull;
    std::function<Status(const Node&, const std::string& path)> onValue;
  };

  RecordReader& add(std::string key, std::function<void()> onNull,
                    std::function<Status(const Node&, const std::string& path)> onValue);
  const Field* match(std::string_view key) const;

  std::string name;
  std::vector<Field> fields;
};

// Parses text and reads it into one record with reader; the text's syntax
// errors and the reader's type errors come back alike.
Status decodeRecord(std::string_view text, const RecordReader& reader);

}  // namespace tolvane::json
