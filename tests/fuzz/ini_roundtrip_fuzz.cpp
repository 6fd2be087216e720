// Saving the configuration rewrites the whole file through the INI writer.
// For every file the reader accepts, the written text must read back to the
// same sections, keys and values in the same order, and writing settles
// after one round (comments are normalised once, then kept as they are).

#include <string>

#include "fuzz_support.h"
#include "platform/ini/ini.h"

using namespace tolvane;

namespace {

bool sameContent(const ini::Document& a, const ini::Document& b) {
  const auto& as = a.sections();
  const auto& bs = b.sections();
  if (as.size() != bs.size()) return false;
  for (size_t s = 0; s < as.size(); ++s) {
    if (as[s].name != bs[s].name) return false;
    const auto& ak = as[s].keys();
    const auto& bk = bs[s].keys();
    if (ak.size() != bk.size()) return false;
    for (size_t k = 0; k < ak.size(); ++k) {
      if (ak[k].name != bk[k].name || ak[k].value != bk[k].value) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = ini::parse(text);
  if (!first) return 0;

  const std::string written = ini::write(*first);
  auto second = ini::parse(written);
  if (!second) {
    std::fprintf(stderr, "written text does not parse: %s\n--\n%s\n--\n",
                 second.error().message.c_str(), written.c_str());
  }
  FUZZ_CHECK(second.has_value());
  if (!sameContent(*first, *second)) {
    std::fprintf(stderr, "written text reads back differently:\n--\n%s\n--\n", written.c_str());
  }
  FUZZ_CHECK(sameContent(*first, *second));
  FUZZ_CHECK(ini::write(*second) == written);
  return 0;
}
