// The command-line parser on any argument list (the input split at NUL
// bytes), and the configuration path resolved from any -config value:
// absolute, normalised, and never a crash.

#include <string>
#include <vector>

#include "agent/proxy/command_line.h"
#include "fuzz_support.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= text.size();) {
    size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) nul = text.size();
    args.emplace_back(text.substr(start, nul - start));
    start = nul + 1;
  }

  const ParseOutcome out = parseCommandLine(args);
  if (out.kind == ParseOutcome::Kind::Error) FUZZ_CHECK(!out.error.empty());

  const std::string resolved = resolveAgainst("/opt/tolvane", out.options.config);
  FUZZ_CHECK(!resolved.empty() && resolved.front() == '/');
  if (out.options.config.empty() || out.options.config.front() != '/') {
    // Joined and normalised: no ".", ".." or empty elements, no trailing '/'.
    FUZZ_CHECK(resolved == "/" || resolved.back() != '/');
    FUZZ_CHECK(resolved.find("//") == std::string::npos);
    FUZZ_CHECK(resolved.find("/./") == std::string::npos && !resolved.ends_with("/."));
    FUZZ_CHECK(resolved.find("/../") == std::string::npos && !resolved.ends_with("/.."));
  } else {
    FUZZ_CHECK(resolved == out.options.config);
  }
  return 0;
}
