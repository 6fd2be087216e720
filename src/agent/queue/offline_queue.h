#pragma once
// The one persistent queue of envelopes whose sending failed. Messages are
// kept in memory, oldest first, and mirrored in a JSON-lines file (one
// envelope per line, oldest first).
//
// Writing the file. Every write happens on the queue's own writer thread, so
// a slow disk never holds up the caller (the event loop). That thread runs
// only while there is disk work: the first work handed in starts it, and it
// ends once it has found nothing to do for kWriterLinger, so an idle agent
// keeps no thread for its queue while a burst of answers shares one:
//   - Messages handed in wait in `pending`; the writer takes all that are
//     waiting at once and appends them with one write and one fdatasync
//     (group commit), so many answers queued together cost one sync. A
//     message counts as queued (its "Queued message" line is logged and its
//     caller told) only once it is synced.
//   - Any other change rewrites the file whole through path + ".tmp" (created
//     fresh, never through a symbolic link), fsync, rename and a sync of the
//     directory, so a crash leaves either the old or the new file.
//   - A file that does not mirror memory exactly (a torn last line, malformed
//     lines, a failed write, delivered messages to drop) is never appended
//     to: the next write rewrites it whole, so a new line never glues onto a
//     broken one.
// The file always holds its lines in the order the messages were handed in,
// after the replayed batch; memory is the truth, and every write makes the
// file match memory as it was when the write began.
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
// Thread safety: every public operation may be called from any thread but
// the writer's; mu guards the memory state and is never held across file
// I/O, so callers wait for no disk. Lock order: the WebSocket client calls in
// from its event loop holding no lock; the queue takes no lock but mu, and
// calls out (the Async callbacks) with mu released.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/protocol/messages.h"
#include "platform/core/duration.h"
#include "platform/core/mutex.h"
#include "platform/core/result.h"

namespace tolvane {

// A queued message: the text it was encoded to when it was first sent (one
// line of the file, without its line feed), kept and replayed as it is, and
// the type and request ID the log lines name it by.
struct QueuedMessage {
  std::string Type;
  std::string RequestID;
  std::string Text;
};

class OfflineQueue {
 public:
  // The longest queue line, one limit for both sides: Enqueue refuses a
  // message whose line would be longer (with a warning naming it), and the
  // loader skips a longer line (which the queue did not write) and reads on.
  // It is above the longest answer the agent makes: a terminal answer is at
  // most 32 MiB, and JSON escaping at most sextuples it.
  static constexpr size_t kMaxLineBytes = 256 * 1024 * 1024;
  // How long the writer waits for more work before its thread ends. Starting
  // a thread costs tens of microseconds against the milliseconds of a sync,
  // so this only has to outlast the gaps within a burst (answers queued
  // while the portal is away come milliseconds apart); a second keeps one
  // thread for a steady trickle and frees it soon after the last answer.
  static constexpr Duration kWriterLinger = std::chrono::seconds(1);

  using Done = std::function<void(Status)>;

  // Opens the queue at path with capacity maxSize (in messages) and loads
  // what an earlier run left in the file. Never fails: load problems are
  // logged and the messages read before them are kept. A file that exists
  // but cannot be opened or read whole is moved aside (path +
  // ".unreadable-<UTC time>", with a warning naming both) and never written
  // over; when even that fails, the queue keeps to memory. Every well-formed
  // line is loaded whatever the capacity (it may have been lowered since the
  // file was written): an answer is never dropped to save memory. Enqueue
  // then refuses until a Drain has made room.
  static std::shared_ptr<OfflineQueue> NewOfflineQueue(std::string path, std::int64_t maxSize);
  // The same with a smaller line limit, so tests need not write 256 MiB,
  // and another linger, so tests can make the writer end between answers.
  static std::shared_ptr<OfflineQueue> NewOfflineQueueForTest(std::string path, std::int64_t maxSize,
                                                              size_t maxLineBytes,
                                                              Duration writerLinger = kWriterLinger);
  // Writes what is still pending, then ends the writer thread (if one runs).
  ~OfflineQueue();
  OfflineQueue(const OfflineQueue&) = delete;
  OfflineQueue& operator=(const OfflineQueue&) = delete;

  // Appends msg in memory at once and hands it to the writer. Refused with
  // "offline queue is full (%d/%d)" when the queued and the drained-but-
  // unfinished messages together reach the capacity, or when its line would
  // be longer than the loader reads back; done then runs at once on the
  // caller's thread; so it does, with the error, when no writer thread can
  // be started (the message is then not kept). Otherwise done runs on the
  // writer thread once
  // the message is synced, right after its "Queued message" line; when
  // writing fails it gets the error and no "Queued message" line is logged,
  // but the message stays queued in memory (HeldInMemory counts it) and
  // reaches the file with the next successful write.
  void EnqueueAsync(QueuedMessage msg, Done done);
  // The same for an envelope, encoded once here; one that cannot be encoded
  // is refused ("failed to marshal message: %v").
  void EnqueueAsync(const WSMessage& msg, Done done);
  // The same, waiting for the outcome.
  Status Enqueue(const WSMessage& msg);

  // Takes every queued message out of memory, oldest first, for a replay;
  // the file keeps them until FinishReplay. Drained messages still count
  // toward the capacity. A Drain while an earlier batch is unfinished counts
  // that batch as unsent: it is handed out again, ahead of the rest.
  std::vector<QueuedMessage> Drain();

  // Ends the replay of the last drained batch: its first `sent` messages
  // were delivered and leave the file (one rewrite by the writer, keeping
  // what was queued since); the others go back to the front of the queue,
  // ahead of anything queued since, each logged as Enqueue logs it. Memory
  // changes at once; done runs on the writer thread once the file matches
  // (at once when there is nothing to write, or when no writer thread can
  // be started, which counts as a failed rewrite). A failed rewrite is logged;
  // memory is right either way and the file is rewritten at the next change.
  void FinishReplayAsync(size_t sent, std::function<void()> done = {});
  // The same, waiting for the file.
  void FinishReplay(size_t sent);

  // Waits until everything handed in so far has been written (or failed).
  void Flush();

  // Messages waiting in memory (drained ones not included), synced or not.
  std::int64_t Size();
  // The same, for the status page; never waits behind a file write.
  std::int64_t Depth() { return Size(); }
  // While writing the file fails (the last write failed, or an unreadable
  // file is kept in place), the messages that memory alone holds: all of
  // them, drained ones included, since the file no longer mirrors memory;
  // else 0. A stop or a crash would lose them. Never waits behind a write.
  std::int64_t HeldInMemory();

  // How many times the queue file (or its replacement) was synced.
  std::uint64_t syncsForTest() const { return syncs.load(); }

 private:
  OfflineQueue(std::string path, std::int64_t capacity, size_t lineLimit, Duration linger);

  // A message handed in whose line is not yet synced.
  struct Pending {
    std::shared_ptr<const QueuedMessage> msg;
    std::int64_t sizeWhenQueued = 0;
    Done done;
  };

  // Loads the file's well-formed lines, all of them, in one pass.
  Status loadFromDisk() TOLVANE_REQUIRES(mu);
  void loadLine(std::string_view line) TOLVANE_REQUIRES(mu);
  std::int64_t heldLocked() const TOLVANE_REQUIRES(mu);
  // Whether the file may lack what memory holds (see HeldInMemory).
  bool heldOnlyLocked() const TOLVANE_REQUIRES(mu);
  bool idleLocked() const TOLVANE_REQUIRES(mu);

  // Moves an unreadable queue file out of the way; see NewOfflineQueue.
  void moveAside(const Error& why) TOLVANE_REQUIRES(mu);
  // Makes sure a writer runs for the work about to be handed in (under the
  // same hold of mu, so the writer cannot end in between unseen). The thread
  // of an earlier writer that has ended is moved to `ended`, for the caller
  // to join once it has let go of mu. Fails only when no thread can be
  // started.
  Status startWriterLocked(std::thread& ended) TOLVANE_REQUIRES(mu);
  // The writer thread: writes what is handed in until it has found nothing
  // to do for writerLinger, or the queue is being destroyed.
  void writerLoop();
  // Appends the lines of batch; the caller has found the file mirroring
  // memory up to them. Nothing when the file cannot be opened.
  std::optional<Status> appendToDisk(const std::vector<Pending>& batch);
  // Writes snapshot whole through the temporary file.
  Status saveToDisk(const std::vector<std::shared_ptr<const QueuedMessage>>& snapshot);

  Mutex mu;
  std::condition_variable workReady;
  std::condition_variable idle;
  const std::string filePath;
  const std::int64_t maxSize;
  const size_t maxLineBytes;
  const Duration writerLinger;
  std::deque<std::shared_ptr<const QueuedMessage>> messages TOLVANE_GUARDED_BY(mu);
  // The last drained batch until FinishReplay; the file holds it ahead of
  // messages.
  std::vector<std::shared_ptr<const QueuedMessage>> replaying TOLVANE_GUARDED_BY(mu);
  // Handed in, not yet taken by the writer, in the order handed in; always
  // the newest messages of memory (those still in memory).
  std::vector<Pending> pending TOLVANE_GUARDED_BY(mu);
  // Callers of FinishReplayAsync waiting for the rewrite.
  std::vector<std::function<void()>> rewriteWaiters TOLVANE_GUARDED_BY(mu);
  // True while the file holds exactly the messages of memory that
  // are not pending, in order, one whole line each: only then may the
  // writer append.
  bool fileMirrorsMemory TOLVANE_GUARDED_BY(mu) = true;
  // Bumped by every change that makes the file stop mirroring memory; a
  // rewrite that began before it does not make the file mirror memory.
  std::uint64_t layoutVersion TOLVANE_GUARDED_BY(mu) = 0;
  // Set by loading: the file exists but could not be read whole.
  bool unreadable TOLVANE_GUARDED_BY(mu) = false;
  // The unreadable file could not be moved aside: nothing may be written
  // over it, so the queue keeps to memory.
  bool fileBlocked TOLVANE_GUARDED_BY(mu) = false;
  // The writer's last write failed: memory holds what the file may not.
  bool diskFailing TOLVANE_GUARDED_BY(mu) = false;
  bool writing TOLVANE_GUARDED_BY(mu) = false;
  bool stopWriter TOLVANE_GUARDED_BY(mu) = false;
  // True from the start of a writer thread until it decides, under mu and
  // with no work left, to end. While false nothing is pending and no
  // rewrite is waited for: whoever hands in work starts the next writer.
  bool writerRunning TOLVANE_GUARDED_BY(mu) = false;
  std::atomic<std::uint64_t> syncs{0};
  // The current writer's thread, or the last one (ended, not yet joined),
  // or none.
  std::thread writer TOLVANE_GUARDED_BY(mu);
};

// The queue's constructor under the name the start-up sequence uses.
inline std::shared_ptr<OfflineQueue> NewOfflineQueue(std::string path, std::int64_t maxSize) {
  return OfflineQueue::NewOfflineQueue(std::move(path), maxSize);
}

}  // namespace tolvane
