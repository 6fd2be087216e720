// The JSON reader and writer. Both readers (generic values and the record
// reader's nodes) accept the same texts and agree on the value. Whatever is
// read can be written, and the text built from the reader's events is the
// text written from the value; the written text is valid UTF-8 and reads back.
// Values whose strings are all valid UTF-8 come back equal and are written
// again byte for byte. Others settle after one round: a byte that is not
// UTF-8 is written as the escape of U+FFFD, read back as a real U+FFFD, and
// from then on written as that character.

#include <string>

#include "fuzz_support.h"
#include "platform/json/json.h"
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "utf8_check.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  auto node = json::parseNode(text);
  FUZZ_CHECK(value.has_value() == node.has_value());
  if (!value) return 0;
  FUZZ_CHECK(json::toValue(*node) == *value);

  auto written = json::write(*value);
  FUZZ_CHECK(written.has_value());
  json::TextBuilder builder;
  FUZZ_CHECK(json::read(text, builder).has_value());
  FUZZ_CHECK(builder.take() == written);
  FUZZ_CHECK(fuzz::validUtf8(*written));
  auto again = json::parse(*written);
  FUZZ_CHECK(again.has_value());
  auto rewritten = json::write(*again);
  FUZZ_CHECK(rewritten.has_value());
  if (fuzz::allValidUtf8(*value)) {
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(*rewritten == *written);
  }
  FUZZ_CHECK(fuzz::allValidUtf8(*again));
  auto settled = json::parse(*rewritten);
  FUZZ_CHECK(settled.has_value());
  FUZZ_CHECK(*settled == *again);
  FUZZ_CHECK(json::write(*settled) == rewritten);
  return 0;
}
