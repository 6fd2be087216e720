#include "platform/json/record.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "platform/core/format.h"
#include "platform/json/reader.h"

namespace tolvane::json {

namespace {

class NodeBuilder final : public Handler {
 public:
  void objectBegin() override { open(Value::Kind::Object); }
  void objectEnd() override { stack.pop_back(); }
  void arrayBegin() override { open(Value::Kind::Array); }
  void arrayEnd() override { stack.pop_back(); }
  void key(std::string_view k) override {
    stack.back()->members.push_back(Member{std::string(k), Node{}});
  }
  void string(std::string_view s) override {
    Node& n = slot();
    n.kind = Value::Kind::String;
    n.text.assign(s);
  }
  void number(double d, std::optional<std::int64_t> exact, std::string_view) override {
    Node& n = slot();
    n.kind = Value::Kind::Number;
    n.number = d;
    n.exactInteger = exact;
  }
  void boolean(bool b) override {
    Node& n = slot();
    n.kind = Value::Kind::Bool;
    n.boolean = b;
  }
  void null() override { slot(); }
  void restart() override {
    root = Node{};
    stack.clear();
  }

  Node root;

 private:
  Node& slot() {
    if (stack.empty()) return root;
    Node* top = stack.back();
    if (top->kind == Value::Kind::Array) return top->items.emplace_back();
    return top->members.back().value;
  }

  void open(Value::Kind kind) {
    Node& n = slot();
    n.kind = kind;
    stack.push_back(&n);
  }

  // Open containers. A pointer stays valid: only the innermost container
  // grows while it is open.
  std::vector<Node*> stack;
};

std::string numberText(double d) { return formatNumber(d).value_or("?"); }

}  // namespace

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

Result<Node> parseNode(std::string_view text) {
  NodeBuilder builder;
  if (auto st = read(text, builder); !st) return std::unexpected(st.error());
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
    case Value::Kind::Written: break;  // a node is read from text
  }
  return Value();
}

Result<Node> toNode(const Value& v) {
  Node n;
  n.kind = v.kind();
  switch (v.kind()) {
    case Value::Kind::Null: break;
    case Value::Kind::Bool: n.boolean = v.asBool(); break;
    case Value::Kind::Number: {
      const double d = v.asNumber();
      if (!std::isfinite(d)) return std::unexpected(formatNumber(d).error());
      n.number = d;
      if (d != std::trunc(d)) break;
      // A whole number is written as an integer literal below 10^21, with
      // the digits of its shortest form: read back, it is that integer
      // where it fits int64.
      if (std::fabs(d) < 1e15) {
        n.exactInteger = static_cast<std::int64_t>(d);
      } else if (auto text = formatNumber(d)) {
        std::int64_t i = 0;
        const char* end = text->data() + text->size();
        if (auto [at, ec] = std::from_chars(text->data(), end, i); ec == std::errc() && at == end)
          n.exactInteger = i;
      }
      break;
    }
    case Value::Kind::String: n.text = v.asString(); break;
    case Value::Kind::Array:
      n.items.reserve(v.asArray().size());
      for (const auto& item : v.asArray()) {
        auto node = toNode(item);
        if (!node) return node;
        n.items.push_back(std::move(*node));
      }
      break;
    case Value::Kind::Object:
      n.members.reserve(v.asObject().size());
      for (const auto& [k, member] : v.asObject()) {
        auto node = toNode(member);
        if (!node) return node;
        n.members.push_back(Member{k, std::move(*node)});
      }
      break;
    case Value::Kind::Written: return parseNode(v.writtenText());
  }
  return n;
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
