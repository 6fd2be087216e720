#pragma once
// The one persistent queue of envelopes whose sending failed. Messages are
// kept in memory, oldest first, and mirrored in a JSON-lines file (one
// envelope per line) that is rewritten whole on every change through
// path + ".tmp", synced and renamed into place, so a crash at any moment
// leaves either the old or the new file. The files are created with mode
// 0600: they hold the shop's business data.
//
// Thread safety: every public operation may be called from any thread; mu
// serialises them, file writes included. Lock order: a caller may hold the
// WebSocket client's connMutex while calling in; the queue takes no other lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/websocket/messages.h"
#include "platform/core/result.h"

namespace tolvane {

class OfflineQueue {
 public:
  // The longest queue line read back. Lines are written without a limit (a
  // large terminal answer can exceed a mebibyte); a longer line is skipped
  // with a warning and the lines after it are still read.
  static constexpr size_t kMaxLineBytes = 64 * 1024 * 1024;

  // Opens the queue at path with capacity maxSize (in messages) and loads
  // what an earlier run left in the file. Never fails: load problems are
  // logged and the messages read before them are kept.
  static std::shared_ptr<OfflineQueue> NewOfflineQueue(std::string path, std::int64_t maxSize);
  // The same with a smaller line limit, so tests need not write 64 MiB.
  static std::shared_ptr<OfflineQueue> NewOfflineQueueForTest(std::string path, std::int64_t maxSize,
                                                              size_t maxLineBytes);

  // Appends msg and rewrites the file. Refused with "offline queue is full
  // (%d/%d)" at capacity. When saving fails, the error is returned but the
  // message stays queued in memory and reaches the file with the next save.
  Status Enqueue(const WSMessage& msg);

  // Takes every queued message out, oldest first, and empties the file.
  std::vector<WSMessage> Drain();

  std::int64_t Size();
  // The same without taking mu, for readers that must not wait behind a
  // file write (the status page on the event loop). May lag a change in
  // progress by that change.
  std::int64_t Depth() const { return depth.load(); }

 private:
  OfflineQueue(std::string path, std::int64_t capacity, size_t lineLimit);

  // Appends the file's well-formed lines to messages; runs before the queue
  // is shared, so without mu.
  Status loadFromDisk();
  void loadLine(std::string_view line);
  // Requires mu.
  Status saveToDisk();

  std::mutex mu;
  std::string filePath;
  std::int64_t maxSize;
  std::vector<WSMessage> messages;  // guarded by mu
  std::atomic<std::int64_t> depth{0};  // messages.size(), written under mu
  size_t maxLineBytes;
};

// The queue's constructor under the name the start-up sequence uses.
inline std::shared_ptr<OfflineQueue> NewOfflineQueue(std::string path, std::int64_t maxSize) {
  return OfflineQueue::NewOfflineQueue(std::move(path), maxSize);
}

}  // namespace tolvane
