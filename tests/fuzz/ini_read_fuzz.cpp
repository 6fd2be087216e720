// The INI reader on any text: parsing, reference expansion and the value
// readers never crash, hang or blow up, and the document holds each section
// and each key of a section once.

#include <set>
#include <string>

#include "fuzz_support.h"
#include "platform/ini/ini.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = ini::parse(text);
  if (!doc) return 0;

  std::set<std::string_view> sections;
  for (const ini::Section& sec : doc->sections()) {
    FUZZ_CHECK(sections.insert(sec.name).second);
    std::set<std::string_view> keys;
    for (const ini::Key& key : sec.keys()) {
      FUZZ_CHECK(keys.insert(key.name).second);
      FUZZ_CHECK(sec.find(key.name) == &key);
      auto expanded = doc->value(sec.name, key.name);
      FUZZ_CHECK(expanded.has_value());
      (void)ini::integerOr(*doc, sec.name, key.name, 7);
      (void)ini::flagOr(*doc, sec.name, key.name, true);
    }
    FUZZ_CHECK(doc->section(sec.name) == &sec);
  }
  return 0;
}
