// Loading the queue file: any content (torn and over-long lines, invalid
// UTF-8, stray carriage returns) loads without a crash, and the queue holds
// exactly the lines that decode as envelopes and fit the line limit.
//
// The first byte picks the line limit: the production one, or a small one so
// that over-long lines are reached with small inputs.

#include <string>

#include "agent/queue/offline_queue.h"
#include "fuzz_support.h"

using namespace tolvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t limit = data[0] & 1 ? 64 : OfflineQueue::kMaxLineBytes;
  ++data, --size;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::int64_t want = 0;
  for (size_t start = 0; start < text.size();) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(start, lf - start);
    start = lf + 1;
    if (line.size() > limit) continue;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (decodeMessage(line)) ++want;
  }

  const std::string& path = fuzz::scratchPath("queue.jsonl");
  fuzz::writeFile(path, data, size);
  auto queue = limit == OfflineQueue::kMaxLineBytes
                   ? OfflineQueue::NewOfflineQueue(path, 1000)
                   : OfflineQueue::NewOfflineQueueForTest(path, 1000, limit);
  FUZZ_CHECK(queue != nullptr);
  FUZZ_CHECK(queue->Size() == want);
  return 0;
}
