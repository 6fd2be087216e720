#pragma once
// INI documents: the reader for config.ini and the writer that saves it back.
//
// The reader keeps what the writer needs to reproduce the file's content:
// sections and keys in the order they first appeared, values as stored
// (quotes removed, continued lines joined, references left unexpanded) and
// the comments that stood above each key or header. Blank lines and the
// file's own layout are not kept; the writer has one fixed layout.
//
// Pure text in, text out: no file access here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/result.h"

namespace tolvane::ini {

// The section that holds the keys before the first header and the keys
// under a header of this name. Settings are never read from it; it is only
// the fallback for %(name)s references.
inline constexpr std::string_view kDefaultSection = "DEFAULT";

struct Key {
  std::string name;
  std::string value;  // as stored: unexpanded
  // Comment lines that stood above the key, then the comment that ended its
  // value, each as read ("#text", "; text"); the writer normalises them.
  std::vector<std::string> comments;
};

// Lookups by name go through a hash index, so reading a file with many keys
// or sections stays linear.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameIndex = std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>>;

class Section {
 public:
  explicit Section(std::string sectionName) : name(std::move(sectionName)) {}

  std::string name;
  std::vector<std::string> comments;  // above the header, then behind its ']'

  // In order of first appearance.
  const std::vector<Key>& keys() const { return keys_; }

  const Key* find(std::string_view key) const;
  Key* find(std::string_view key);
  // An existing key keeps its place and comments and takes the value; a new
  // one is appended as the last key.
  Key& set(std::string_view key, std::string value);

 private:
  std::vector<Key> keys_;
  NameIndex index_;  // name -> position in keys_
};

class Document {
 public:
  Document();

  // The default section always exists (possibly without keys).
  const Section& defaultSection() const { return sections_.front(); }
  Section& defaultSection() { return sections_.front(); }

  // kDefaultSection names the default section. Null when absent.
  const Section* section(std::string_view name) const;
  Section* section(std::string_view name);
  // The section, appended at the end of the document when absent.
  Section& ensureSection(std::string_view name);

  // The default section first, then the others in order of first appearance.
  const std::vector<Section>& sections() const { return sections_; }

  // The key's value with references expanded; nullopt when the section or
  // the key is absent. Keys are not looked up in the default section.
  std::optional<std::string> value(std::string_view section, std::string_view key) const;

  // Expands %(name)s references in text, read as the value of key `self` of
  // section `sec`. At most 99 steps; each step replaces every occurrence of
  // the first reference by the raw value of that key in sec (unless it names
  // self) or else in the default section. An unknown name stops expansion
  // and leaves the rest as it is.
  std::string expand(const Section& sec, std::string_view self, std::string text) const;

 private:
  std::vector<Section> sections_;
  NameIndex index_;  // name -> position in sections_
};

// Parses a whole file's text. A malformed file gives an error naming the
// line: a key line without '=' or ':', a line starting with '=' or ':', a
// '[' without ']' on its line, "[]", or a backtick / triple-quote value that
// is never closed.
Result<Document> parse(std::string_view text);

// The saved-file layout: default section first without a header (left out
// when it has no keys), "[name]" headers, keys padded to the section's
// longest name followed by " = " and the quoted value, comments on their own
// lines above their key or header, one empty line between sections.
//
// Whatever parse accepted is written so that parse gives back the same
// sections, keys and values, and writing that again gives the same text.
// Names and values set by hand must be ones a file can hold: a key name that
// is not empty, has no '=', ':' or line break, no blank at either end and
// does not begin with '#', ';' or '['; a section name without a line break;
// a multi-line value whose lines before the last do not hold both a backtick
// and three double quotes.
std::string write(const Document& doc);

// Value readers over the expanded value. Absent keys and sections read as
// missing; these never fail.
std::string text(const Document& doc, std::string_view section, std::string_view key);
// The default when the key is absent or its expanded value is empty.
std::string textOr(const Document& doc, std::string_view section, std::string_view key,
                   std::string_view def);
std::int64_t integerOr(const Document& doc, std::string_view section, std::string_view key,
                       std::int64_t def);
bool flagOr(const Document& doc, std::string_view section, std::string_view key, bool def);

// Decimal, 0x/0X hex, 0o/0O or bare leading 0 octal, 0b/0B binary, optional
// sign, single underscores between digits (a base prefix counts as a digit,
// so 0x_ff is allowed), must fit in int64. Nothing else: no blanks, units or
// fractions.
std::optional<std::int64_t> parseInteger(std::string_view s);
// The fixed true/false word lists; any other word (including "Y", "N") gives
// nullopt.
std::optional<bool> parseFlag(std::string_view s);

}  // namespace tolvane::ini
