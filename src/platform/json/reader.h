#pragma once
// The one JSON reader: it checks a text and hands its values, one event at a
// time, to a handler that builds what the caller needs (a generic value, a
// record's node, an envelope). Every JSON text the agent reads goes through
// it, so every text is read by the same rules:
//
// - The whole text is one value, with white space around it allowed; what
//   follows the value fails the text ("expected end of input").
// - Nesting deeper than kMaxDepth arrays and objects fails the text.
// - Bytes in strings that are not valid UTF-8 are kept as they are (the
//   writer turns each into \ufffd). An escape of a lone UTF-16 surrogate
//   (\ud800 alone) stands for U+FFFD, as a browser encoding such a string as
//   UTF-8 gives it; a surrogate pair stands for its character.
// - A number is handed over as the nearest double, and as an exact integer
//   too when it is an integer literal that fits in int64. A number too large
//   for a double fails the text, and so does one whose exponent is 10^9 or
//   more either way (see exponentBeyondReach).
// - A text that begins with a UTF-8 byte order mark fails.
//
// Errors are the agent's own texts, "json: parse error at line L, column C:
// what", whatever library does the reading.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/json.h"
#include "platform/json/string_writer.h"

namespace tolvane::json {

// Receives the values of one text in order. A handler never stops the
// reading: what it finds wrong with a value it keeps, and tells after.
// The views handed in are valid only during the call.
class Handler {
 public:
  virtual ~Handler() = default;

  virtual void objectBegin() = 0;
  virtual void objectEnd() = 0;
  virtual void arrayBegin() = 0;
  virtual void arrayEnd() = 0;
  // An object member's key; its value follows.
  virtual void key(std::string_view k) = 0;
  virtual void string(std::string_view s) = 0;
  // exact: the value itself when the literal is an integer that fits int64;
  // literal: the number as it stands in the text.
  virtual void number(double d, std::optional<std::int64_t> exact, std::string_view literal) = 0;
  virtual void boolean(bool b) = 0;
  virtual void null() = 0;
  // Forget everything handed in so far: the text is read again from its
  // start (which is rare: see read).
  virtual void restart() = 0;
};

// Whether the number literal's exponent, positive or negative, is 10^9 or
// more: such a number is refused as an overflow whatever its value, so that
// every reader agrees on it (the parser underneath gives up on exponents
// past the range of int).
bool exponentBeyondReach(std::string_view number);

// Reads text, handing its values to h. On failure h may have seen part of
// the text.
Status read(std::string_view text, Handler& h);

// Builds the generic value of a text, or of one value inside a larger text
// when its events are passed on from another handler. done() tells when
// the value is whole.
class ValueBuilder final : public Handler {
 public:
  void objectBegin() override;
  void objectEnd() override;
  void arrayBegin() override;
  void arrayEnd() override;
  void key(std::string_view k) override;
  void string(std::string_view s) override;
  void number(double d, std::optional<std::int64_t> exact, std::string_view literal) override;
  void boolean(bool b) override;
  void null() override;
  void restart() override;

  // A whole value at once, where its events would go.
  void put(Value v);

  bool done() const { return whole && open.empty(); }
  // The value built; the builder then starts afresh.
  Value take();

 private:
  Value& slot();

  Value root;
  bool whole = false;
  // Open containers, innermost last. A pointer stays valid: only the
  // innermost container grows while it is open, and map nodes never move.
  std::vector<Value*> open;
  std::string pendingKey;
};

// Builds the text that write() gives for the value that ValueBuilder would
// build from the same events, without building the value: members of an
// object in ascending byte order of their keys, the later of two equal keys
// kept. Members that come in that order (most do) are written once; others
// are moved into place when their object ends. Used once: take() ends it.
class TextBuilder final : public Handler {
 public:
  TextBuilder();
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;

  void objectBegin() override;
  void objectEnd() override;
  void arrayBegin() override;
  void arrayEnd() override;
  void key(std::string_view k) override;
  void string(std::string_view s) override;
  void number(double d, std::optional<std::int64_t> exact, std::string_view literal) override;
  void boolean(bool b) override;
  void null() override;
  void restart() override;

  bool done() const { return whole && open.empty(); }
  // The text built, or the first number that JSON cannot hold (which the
  // reader never hands in). The builder is spent.
  Result<std::string> take();

 private:
  void beforeValue();

  // A member of an open object: its key in keys, its text in out
  // ("key":value, without the comma before it).
  struct Member {
    size_t key;
    size_t keySize;
    size_t begin;
    size_t end;
  };
  struct Open {
    bool object;
    bool any;     // holds a member or item yet
    bool sorted;  // every key so far greater than the one before
    size_t start;  // in out: just past the bracket
    size_t firstMember;
    size_t keysStart;
  };

  std::string out;
  detail::StringWriter w;
  std::vector<Open> open;
  std::vector<Member> members;  // of all open objects, the innermost's last
  std::string keys;             // the keys of members, as read
  // The order of the members of the last object out of order at each
  // depth, and its keys (see putInOrder).
  struct Shape {
    static constexpr size_t kMembers = 64;
    static constexpr size_t kKeyBytes = 1024;
    std::string keys;
    std::vector<size_t> sizes;
    std::vector<size_t> order;  // the members kept, in the order written
  };
  void putInOrder(const Open& top);

  std::vector<Shape> shapes;
  std::vector<size_t> order;
  std::string scratch;
  bool whole = false;
  std::optional<Error> err;
};

}  // namespace tolvane::json
