// LoadConfig on any file: it always yields a record, whatever the text.

#include "agent/config/config.h"
#include "fuzz_support.h"

using namespace tolvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string& path = fuzz::scratchPath("config.ini");
  fuzz::writeFile(path, data, size);
  auto cfg = LoadConfig(path);
  FUZZ_CHECK(cfg != nullptr);
  FUZZ_CHECK(cfg->configPath.empty());
  // Timer periods the agent relies on stay positive, however odd the file.
  FUZZ_CHECK(cfg->HeartbeatInterval.count() > 0);
  FUZZ_CHECK(cfg->StatusPollInterval.count() > 0);
  FUZZ_CHECK(!cfg->PortalURL.empty());
  FUZZ_CHECK(!cfg->PortalAPIURL.empty());
  return 0;
}
