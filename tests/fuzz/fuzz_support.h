#pragma once
// Shared by the fuzz targets: a quiet log and a scratch file per process.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/core/log.h"

namespace tolvane::fuzz {

// The code under test logs every skipped line; at a million runs a second
// that would drown the fuzzer's own output.
inline void quietLog() {
  static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  log::setOutput(devNull);
}

// A file of this process under $TMPDIR (or /tmp), rewritten on every run.
inline const std::string& scratchPath(std::string_view name) {
  static const std::string path = [&] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/tolvane-fuzz-" + std::to_string(::getpid()) +
           "-" + std::string(name);
  }();
  static const bool cleanup = [] { return std::atexit([] { ::unlink(path.c_str()); }) == 0; }();
  (void)cleanup;
  return path;
}

inline void writeFile(const std::string& path, const std::uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

// A broken property: print what differs and stop the run so libFuzzer keeps
// the input.
#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                     \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

}  // namespace tolvane::fuzz
