#pragma once
// The one persistent queue of envelopes whose sending failed. Messages are
// kept in memory, oldest first, and mirrored in a JSON-lines file (one
// envelope per line, oldest first).
//
// Writing the file:
//   - Enqueue appends one line with a single write and fdatasync, so its cost
//     does not grow with the queue.
//   - Any other change rewrites the file whole through path + ".tmp" (created
//     fresh, never through a symbolic link), fsync, rename and a sync of the
//     directory, so a crash leaves either the old or the new file.
//   - A file that does not mirror memory exactly (a torn last line, malformed
//     lines, a failed write) is never appended to:
//     the next change rewrites it whole, so a new line never glues onto a
//     broken one.
// The files are created with mode 0600: they hold the shop's business data.
//
// Replay is two-phase so that a crash in between loses nothing: Drain hands
// out every message but the file keeps them; FinishReplay then says how many
// were delivered and drops exactly those from the file. Messages queued
// meanwhile go after the drained batch, in memory and in the file, so a
// restart after kill -9 loads the batch first, then the newer ones: order is
// kept and delivery is at-least-once (a batch that was being sent when the
// process died is sent again).
//
// Thread safety: every public operation may be called from any thread; mu
// serialises them, file writes included. Lock order: a caller may hold the
// WebSocket client's connMutex while calling in; the queue takes no other lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "agent/protocol/messages.h"
#include "platform/core/mutex.h"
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
  // logged and the messages read before them are kept. Every well-formed
  // line is loaded whatever the capacity (it may have been lowered since the
  // file was written): an answer is never dropped to save memory. Enqueue
  // then refuses until a Drain has made room.
  static std::shared_ptr<OfflineQueue> NewOfflineQueue(std::string path, std::int64_t maxSize);
  // The same with a smaller line limit, so tests need not write 64 MiB.
  static std::shared_ptr<OfflineQueue> NewOfflineQueueForTest(std::string path, std::int64_t maxSize,
                                                              size_t maxLineBytes);

  // Appends msg in memory and to the file. Refused with "offline queue is
  // full (%d/%d)" when the queued and the drained-but-unfinished messages
  // together reach the capacity. When writing fails, the error is returned
  // but the message stays queued in memory and reaches the file with the
  // next successful write.
  Status Enqueue(const WSMessage& msg);

  // Takes every queued message out of memory, oldest first, for a replay;
  // the file keeps them until FinishReplay. Drained messages still count
  // toward the capacity. A Drain while an earlier batch is unfinished counts
  // that batch as unsent: it is handed out again, ahead of the rest.
  std::vector<WSMessage> Drain();

  // Ends the replay of the last drained batch: its first `sent` messages
  // were delivered and leave the file (one rewrite, keeping what was queued
  // since); the others go back to the front of the queue, ahead of anything
  // queued since, each logged as Enqueue logs it. Does nothing without an
  // unfinished batch. A failed rewrite is logged; memory is right either way
  // and the file is rewritten at the next change.
  void FinishReplay(size_t sent);

  // Messages waiting in memory (drained ones not included).
  std::int64_t Size();
  // The same, for the status page; the queue is used on the event loop
  // only, so this never waits behind a file write.
  std::int64_t Depth() { return Size(); }

 private:
  OfflineQueue(std::string path, std::int64_t capacity, size_t lineLimit);

  // Loads the file's well-formed lines, all of them, in one pass.
  Status loadFromDisk() TOLVANE_REQUIRES(mu);
  void loadLine(std::string_view line) TOLVANE_REQUIRES(mu);
  std::int64_t heldLocked() const TOLVANE_REQUIRES(mu);
  Status appendToDisk(const WSMessage& msg) TOLVANE_REQUIRES(mu);
  Status saveToDisk() TOLVANE_REQUIRES(mu);

  Mutex mu;
  std::string filePath;
  std::int64_t maxSize;
  size_t maxLineBytes;
  std::deque<WSMessage> messages TOLVANE_GUARDED_BY(mu);
  // The last drained batch until FinishReplay; the file holds it ahead of
  // messages.
  std::vector<WSMessage> replaying TOLVANE_GUARDED_BY(mu);
  // True while the file holds exactly the encodable messages of replaying
  // then messages, one whole line each: only then may a line be appended.
  bool fileMirrorsMemory TOLVANE_GUARDED_BY(mu) = true;
};

// The queue's constructor under the name the start-up sequence uses.
inline std::shared_ptr<OfflineQueue> NewOfflineQueue(std::string path, std::int64_t maxSize) {
  return OfflineQueue::NewOfflineQueue(std::move(path), maxSize);
}

}  // namespace tolvane
