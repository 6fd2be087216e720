#pragma once
// An independent UTF-8 check for the JSON properties: decodes each sequence
// and refuses overlong forms, surrogates and code points past U+10FFFF.

#include <string_view>

#include "platform/json/json.h"

namespace tolvane::fuzz {

inline bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Whether a written text holds the escape of U+FFFD, which the writer
// writes only for a byte that was not UTF-8 (the character itself it
// writes as it is). An escaped backslash before "ufffd" is no escape.
inline bool writtenForInvalidBytes(std::string_view text) {
  for (size_t i = text.find("\\ufffd"); i != std::string_view::npos;
       i = text.find("\\ufffd", i + 1)) {
    size_t backslashes = 0;
    while (backslashes < i && text[i - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return true;
  }
  return false;
}

// Every string of v, object keys included, is valid UTF-8; for a written
// value, every string it was written from.
inline bool allValidUtf8(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Written:
      return !writtenForInvalidBytes(v.writtenText());
    case json::Value::Kind::String:
      return validUtf8(v.asString());
    case json::Value::Kind::Array:
      for (const auto& item : v.asArray())
        if (!allValidUtf8(item)) return false;
      return true;
    case json::Value::Kind::Object:
      for (const auto& [key, member] : v.asObject())
        if (!validUtf8(key) || !allValidUtf8(member)) return false;
      return true;
    default:
      return true;
  }
}

}  // namespace tolvane::fuzz
