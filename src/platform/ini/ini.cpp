#include "platform/ini/ini.h"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/core/format.h"

namespace tolvane::ini {
namespace {

constexpr std::string_view kBlanks = " \t\v\f";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kTripleQuote = "\"\"\"";

// Guards against references that grow without bound (a key whose value holds
// itself twice doubles at every step): expansion stops at this size. Settings
// are URLs, tokens and names; 64 KiB is far beyond any of them and keeps the
// work of 99 steps small, whatever a short hostile file asks for.
constexpr std::size_t kMaxExpandedSize = 1 << 16;

std::string_view trimLeft(std::string_view s) {
  auto p = s.find_first_not_of(kBlanks);
  return p == std::string_view::npos ? std::string_view{} : s.substr(p);
}

std::string_view trimRight(std::string_view s) {
  auto p = s.find_last_not_of(kBlanks);
  return p == std::string_view::npos ? std::string_view{} : s.substr(0, p + 1);
}

std::string_view trim(std::string_view s) { return trimRight(trimLeft(s)); }

bool isCommentStart(char c) { return c == '#' || c == ';'; }

// Lines split at line feeds, each without a carriage return before its end.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A pair of single or double quotes around the whole value goes, provided
// that quote character appears nowhere else in it.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front() &&
      std::count(v.begin(), v.end(), v.front()) == 2) {
    return std::string(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

std::unexpected<Error> lineError(std::size_t lineNo, std::string_view what) {
  return fail(Sprintf("line %d: %s", lineNo, what));
}

// out is scratch space, kept by the caller so that 99 steps reuse one buffer.
void replaceAll(std::string& text, std::string_view from, std::string_view to, std::string& out) {
  out.clear();
  std::size_t pos = 0;
  for (auto hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text.swap(out);
}

std::size_t countOccurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string_view::npos; p = text.find(what, p + what.size()))
    ++n;
  return n;
}

bool isBlank(char c) { return kBlanks.find(c) != std::string_view::npos; }

// Appends one line of the saved file. The reader drops one carriage return at
// a line's end, so text that itself ends in one gets a second.
void appendLine(std::string& out, std::string_view line) {
  out += line;
  if (line.ends_with('\r')) out += '\r';
  out += '\n';
}

// Whether the bare value would read back as itself: the reader takes a
// leading backtick or """ as a literal, a trailing backslash as a
// continuation, and drops a pair of quotes around the whole value.
bool readsBackBare(std::string_view v) {
  if (v.empty()) return true;
  if (isBlank(v.front()) || isBlank(v.back())) return false;
  if (v.find_first_of("#;\r\n`") != std::string_view::npos) return false;
  if (v.starts_with(kTripleQuote) || v.back() == '\\') return false;
  return !(v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front() &&
           std::count(v.begin(), v.end(), v.front()) == 2);
}

// A value the reader gives back unchanged. Ordinary values keep the usual
// layout: bare; between backticks when they hold '#' or ';'; between double
// quotes when a blank begins or ends them; between triple quotes when they
// hold a line break or a backtick. Where that layout would not read back
// (a trailing backslash, quotes the reader would strip, a literal mark at
// the start, a line of a multi-line value holding the closing mark), a
// literal form that does is used instead.
std::string quoteValue(std::string_view v) {
  if (v.find('\n') != std::string_view::npos) {
    // Multi-line: every line but the last must be free of the closing mark,
    // or the value would end there. A value read from a file always has one
    // of the two marks free.
    const std::string_view head = v.substr(0, v.rfind('\n'));
    const std::string_view mark =
        head.find(kTripleQuote) == std::string_view::npos ? kTripleQuote : std::string_view("`");
    std::string out(mark);
    for (std::size_t start = 0;;) {
      const auto nl = v.find('\n', start);
      if (nl == std::string_view::npos) {
        out += v.substr(start);
        break;
      }
      appendLine(out, v.substr(start, nl - start));
      start = nl + 1;
    }
    out += mark;
    return out;
  }
  // On one line, a literal runs up to the last mark of the line, the one
  // written at the end; so both literal forms hold any text.
  if (v.find_first_of("\r`") != std::string_view::npos)
    return Sprintf("%s%s%s", kTripleQuote, v, kTripleQuote);
  if (v.find_first_of("#;") != std::string_view::npos) return Sprintf("`%s`", v);
  if (!v.empty() && (isBlank(v.front()) || isBlank(v.back()))) {
    if (v.find('"') == std::string_view::npos) return Sprintf("\"%s\"", v);
    return Sprintf("`%s`", v);
  }
  if (readsBackBare(v)) return std::string(v);
  return Sprintf("`%s`", v);
}

void writeComments(std::string& out, const std::vector<std::string>& comments) {
  for (const auto& c : comments) {
    if (c.empty()) continue;
    std::string line(1, c.front());
    line += ' ';
    line += trim(std::string_view(c).substr(1));
    appendLine(out, line);
  }
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

}  // namespace

const Key* Section::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &keys_[it->second];
}

Key* Section::find(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &keys_[it->second];
}

Key& Section::set(std::string_view key, std::string value) {
  if (Key* k = find(key)) {
    k->value = std::move(value);
    return *k;
  }
  index_.emplace(std::string(key), keys_.size());
  keys_.push_back(Key{std::string(key), std::move(value), {}});
  return keys_.back();
}

Document::Document() { ensureSection(kDefaultSection); }

const Section* Document::section(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &sections_[it->second];
}

Section* Document::section(std::string_view name) {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &sections_[it->second];
}

Section& Document::ensureSection(std::string_view name) {
  if (Section* s = section(name)) return *s;
  index_.emplace(std::string(name), sections_.size());
  return sections_.emplace_back(std::string(name));
}

std::optional<std::string> Document::value(std::string_view sectionName,
                                           std::string_view key) const {
  const Section* sec = section(sectionName);
  if (!sec) return std::nullopt;
  const Key* k = sec->find(key);
  if (!k) return std::nullopt;
  return expand(*sec, key, k->value);
}

std::string Document::expand(const Section& sec, std::string_view self, std::string text) const {
  if (text.find('%') == std::string::npos) return text;
  std::string scratch;
  for (int step = 0; step < 99; ++step) {
    auto start = text.find("%(");
    if (start == std::string::npos) break;
    auto end = text.find(")s", start + 2);
    if (end == std::string::npos) break;
    const std::string ref = text.substr(start, end + 2 - start);
    const std::string_view name = std::string_view(ref).substr(2, ref.size() - 4);
    const Key* k = name == self ? nullptr : sec.find(name);
    if (!k) k = defaultSection().find(name);
    if (!k) break;
    const std::size_t hits = countOccurrences(text, ref);
    if (k->value.size() > ref.size() &&
        text.size() + hits * (k->value.size() - ref.size()) > kMaxExpandedSize) {
      break;
    }
    replaceAll(text, ref, k->value, scratch);
  }
  return text;
}

Result<Document> parse(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  const auto lines = splitLines(text);

  Document doc;
  std::string current(kDefaultSection);
  std::vector<std::string> pending;  // comment lines waiting for their key or header

  std::size_t i = 0;
  while (i < lines.size()) {
    const std::size_t lineNo = i + 1;
    const std::string_view line = trimLeft(lines[i++]);
    if (line.empty()) continue;

    if (isCommentStart(line.front())) {
      pending.emplace_back(trimRight(line));
      continue;
    }

    if (line.front() == '[') {
      const auto close = line.rfind(']');
      if (close == std::string_view::npos) return lineError(lineNo, "section header without ']'");
      const std::string_view name = line.substr(1, close - 1);
      if (name.empty()) return lineError(lineNo, "empty section name");
      current = std::string(name);
      Section& sec = doc.ensureSection(name);
      sec.comments.insert(sec.comments.end(), pending.begin(), pending.end());
      pending.clear();
      const std::string_view behind = line.substr(close + 1);
      if (auto c = behind.find_first_of("#;"); c != std::string_view::npos)
        sec.comments.emplace_back(trim(behind.substr(c)));
      continue;
    }

    if (line.front() == '=' || line.front() == ':')
      return lineError(lineNo, Sprintf("line starts with '%s'", line.substr(0, 1)));
    const auto sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) return lineError(lineNo, "key line without '=' or ':'");

    const std::string_view name = trim(line.substr(0, sep));
    const std::string_view rest = trimLeft(line.substr(sep + 1));
    std::string value;
    std::optional<std::string> comment;

    if (rest.starts_with('`') || rest.starts_with(kTripleQuote)) {
      // Literal value: taken as written up to the last closing mark of the
      // first line that has one, line breaks included.
      const std::string_view mark = rest.starts_with('`') ? std::string_view("`") : kTripleQuote;
      const std::string_view body = rest.substr(mark.size());
      std::string_view behind;
      if (auto close = body.rfind(mark); close != std::string_view::npos) {
        value = body.substr(0, close);
        behind = body.substr(close + mark.size());
      } else {
        value = body;
        bool closed = false;
        while (i < lines.size() && !closed) {
          const std::string_view next = lines[i++];
          value += '\n';
          if (auto c = next.rfind(mark); c != std::string_view::npos) {
            value += next.substr(0, c);
            behind = next.substr(c + mark.size());
            closed = true;
          } else {
            value += next;
          }
        }
        if (!closed)
          return lineError(lineNo, Sprintf("value opened with %s is never closed", mark));
      }
      behind = trim(behind);
      if (!behind.empty() && isCommentStart(behind.front())) comment = std::string(behind);
    } else if (const std::string_view v = trimRight(rest); !v.empty() && v.back() == '\\') {
      // Continued value: no comments or quotes; a blank line or a line not
      // ending in a backslash ends it.
      value = v.substr(0, v.size() - 1);
      while (i < lines.size()) {
        const std::string_view next = trim(lines[i++]);
        if (next.empty()) break;
        if (next.back() != '\\') {
          value += next;
          break;
        }
        value += next.substr(0, next.size() - 1);
      }
    } else {
      std::string_view plain = v;
      if (auto c = plain.find_first_of("#;"); c != std::string_view::npos) {
        comment = std::string(trim(plain.substr(c)));
        plain = trimRight(plain.substr(0, c));
      }
      value = unquote(plain);
    }

    Section& sec = doc.ensureSection(current);
    Key& key = sec.set(name, std::move(value));
    key.comments.insert(key.comments.end(), pending.begin(), pending.end());
    pending.clear();
    if (comment) key.comments.push_back(std::move(*comment));
  }
  return doc;
}

std::string write(const Document& doc) {
  std::vector<std::string> blocks;
  for (const Section& sec : doc.sections()) {
    const bool isDefault = &sec == &doc.defaultSection();
    if (isDefault && sec.keys().empty()) continue;

    std::string out;
    writeComments(out, sec.comments);
    if (!isDefault) appendLine(out, Sprintf("[%s]", sec.name));

    // Key names are written as they are: the reader takes the name as
    // written, so marks around it would become part of it.
    std::size_t width = 0;
    for (const Key& k : sec.keys()) width = std::max(width, k.name.size());
    for (const Key& k : sec.keys()) {
      writeComments(out, k.comments);
      std::string line = k.name;
      line.append(width - k.name.size(), ' ');
      line += " = ";
      line += quoteValue(k.value);
      appendLine(out, line);
    }
    blocks.push_back(std::move(out));
  }

  std::string text;
  // The reader skips a byte-order mark at the very start; a first key name
  // that begins with those bytes needs one in front to keep them.
  if (!blocks.empty() && blocks.front().starts_with(kBom)) text += kBom;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (b > 0) text += '\n';
    text += blocks[b];
  }
  return text;
}

std::string text(const Document& doc, std::string_view section, std::string_view key) {
  return doc.value(section, key).value_or("");
}

std::string textOr(const Document& doc, std::string_view section, std::string_view key,
                   std::string_view def) {
  auto v = doc.value(section, key);
  if (!v || v->empty()) return std::string(def);
  return *v;
}

std::int64_t integerOr(const Document& doc, std::string_view section, std::string_view key,
                       std::int64_t def) {
  auto v = doc.value(section, key);
  if (!v) return def;
  return parseInteger(*v).value_or(def);
}

bool flagOr(const Document& doc, std::string_view section, std::string_view key, bool def) {
  auto v = doc.value(section, key);
  if (!v) return def;
  return parseFlag(*v).value_or(def);
}

std::optional<std::int64_t> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;

  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s.front() == '0') {
    prefixed = true;
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        base = 8;
        s.remove_prefix(1);
        break;
    }
  }

  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t acc = 0;
  bool anyDigit = false;
  bool afterDigit = prefixed;  // an underscore must follow a digit or the prefix
  for (char c : s) {
    if (c == '_') {
      if (!afterDigit) return std::nullopt;
      afterDigit = false;
      continue;
    }
    const int d = digitValue(c);
    if (d >= base) return std::nullopt;
    const auto ud = static_cast<std::uint64_t>(d);
    const auto ubase = static_cast<std::uint64_t>(base);
    if (acc > (limit - ud) / ubase) return std::nullopt;
    acc = acc * ubase + ud;
    anyDigit = true;
    afterDigit = true;
  }
  if (!anyDigit || !afterDigit) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - acc) : static_cast<std::int64_t>(acc);
}

std::optional<bool> parseFlag(std::string_view s) {
  static constexpr std::array<std::string_view, 13> kTrue = {
      "1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"};
  static constexpr std::array<std::string_view, 13> kFalse = {
      "0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"};
  if (std::find(kTrue.begin(), kTrue.end(), s) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), s) != kFalse.end()) return false;
  return std::nullopt;
}

}  // namespace tolvane::ini
