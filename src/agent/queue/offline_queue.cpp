#include "agent/queue/offline_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <system_error>
#include <utility>

#include "platform/core/log.h"

namespace tolvane {

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
// A read error at one spot is stepped over by this much, so the lines after
// a bad block can still be read.
constexpr off_t kSkipBytes = 4096;
constexpr int kMaxReadErrors = 16;

Error osError(std::string_view op, const std::string& path, int err) {
  return Error{Sprintf("%s %s: %s", op, path, std::strerror(err))};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// Makes a rename or a file creation in dir durable.
Status syncDirectory(const std::string& filePath) {
  std::filesystem::path parent = std::filesystem::path(filePath).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(osError("open", dir, errno));
  Status st = ok();
  if (::fsync(fd) != 0) st = std::unexpected(osError("sync", dir, errno));
  ::close(fd);
  return st;
}

// A fresh temporary file that is ours alone: O_EXCL refuses any existing
// entry and O_NOFOLLOW a planted link, so the write can never land in a file
// someone else prepared. A stale entry from an earlier crash is removed first
// (unlink removes a link itself, never its target) and creation tried once
// more; whoever races us in between only makes this save fail.
int createTempFile(const std::string& tmpPath) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmpPath.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    if (::unlink(tmpPath.c_str()) != 0 && errno != ENOENT) return -1;
    fd = ::open(tmpPath.c_str(), kFlags, 0600);
  }
  return fd;
}

}  // namespace

OfflineQueue::OfflineQueue(std::string path, std::int64_t capacity, size_t lineLimit,
                           Duration linger)
    : filePath(std::move(path)), maxSize(capacity), maxLineBytes(lineLimit), writerLinger(linger) {}

OfflineQueue::~OfflineQueue() {
  // A writer that runs writes what is pending, then ends; one that has
  // ended only needs joining. Nobody else can start one now.
  std::thread last;
  {
    MutexLock lock(mu);
    stopWriter = true;
    last = std::move(writer);
  }
  workReady.notify_all();
  if (!last.joinable()) return;
  // The last reference may go in a completion on the writer thread itself.
  if (last.get_id() == std::this_thread::get_id())
    last.detach();
  else
    last.join();
}

std::shared_ptr<OfflineQueue> OfflineQueue::NewOfflineQueue(std::string path, std::int64_t maxSize) {
  return NewOfflineQueueForTest(std::move(path), maxSize, kMaxLineBytes);
}

std::shared_ptr<OfflineQueue> OfflineQueue::NewOfflineQueueForTest(std::string path,
                                                                   std::int64_t maxSize,
                                                                   size_t maxLineBytes,
                                                                   Duration writerLinger) {
  std::shared_ptr<OfflineQueue> q(
      new OfflineQueue(std::move(path), maxSize, maxLineBytes, writerLinger));
  {
    // Nobody else sees the queue yet; the lock only keeps the rules uniform.
    MutexLock lock(q->mu);
    auto st = q->loadFromDisk();
    if (!st) {
      TLOG("WARNING: Failed to load offline queue from disk: %v", st.error());
      if (q->unreadable) q->moveAside(st.error());
    } else if (!q->messages.empty()) {
      TLOG("Loaded %d queued messages from disk", q->messages.size());
    }
  }
  // No writer yet: the first work handed in starts it.
  return q;
}

void OfflineQueue::loadLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto msg = decodeMessage(line);
  if (!msg) {
    TLOG("WARNING: Skipping malformed queue entry: %v", msg.error());
    fileMirrorsMemory = false;
    return;
  }
  // Kept as it was written, and replayed so.
  messages.push_back(std::make_shared<const QueuedMessage>(
      QueuedMessage{std::move(msg->Type), std::move(msg->RequestID), std::string(line)}));
}

Status OfflineQueue::loadFromDisk() {
  int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ok();
    fileMirrorsMemory = false;
    unreadable = true;
    return std::unexpected(osError("open", filePath, errno));
  }
  struct stat st {};
  off_t fileSize = ::fstat(fd, &st) == 0 ? st.st_size : 0;

  std::optional<Error> firstError;
  int readErrors = 0;
  std::string line;
  // Set while the rest of a line is thrown away: the line grew past the
  // limit (warned about at its end), or a read error cut into it (already
  // reported).
  bool overLimit = false;
  bool broken = false;
  auto endLine = [&]() TOLVANE_REQUIRES(mu) {
    if (overLimit) {
      TLOG("WARNING: Skipping malformed queue entry: %v",
           Error{Sprintf("queue entry longer than %d bytes", maxLineBytes)});
      fileMirrorsMemory = false;
    } else if (!broken) {
      loadLine(line);
    }
    line.clear();
    overLimit = broken = false;
  };

  // A small file (the usual case) takes a buffer of its own size plus one
  // byte, so the end shows in one read without a whole chunk being cleared.
  const bool small = fileSize >= 0 && static_cast<size_t>(fileSize) < kChunkBytes;
  const size_t bufBytes = small ? static_cast<size_t>(fileSize) + 1 : kChunkBytes;
  std::string buf(bufBytes, '\0');
  off_t offset = 0;
  char lastByte = '\n';
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!firstError) firstError = osError("read", filePath, errno);
      fileMirrorsMemory = false;
      unreadable = true;
      // Step over the bad spot and read on; the line it cut is lost.
      line.clear();
      broken = true;
      offset = (offset / kSkipBytes + 1) * kSkipBytes;
      if (++readErrors >= kMaxReadErrors || offset >= fileSize) break;
      continue;
    }
    if (n == 0) break;
    offset += n;
    lastByte = buf[static_cast<size_t>(n) - 1];
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      std::string_view part = chunk.substr(0, lf);
      if (!overLimit && !broken) {
        if (line.size() + part.size() > maxLineBytes) {
          overLimit = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (lf == std::string_view::npos) break;
      endLine();
      chunk.remove_prefix(lf + 1);
    }
  }
  // The last line needs no line feed. A file that does not end in one (a
  // torn append, or written by hand) is rewritten before anything is added,
  // so the next line cannot glue onto it.
  if (lastByte != '\n') fileMirrorsMemory = false;
  if (!line.empty() || overLimit) endLine();
  ::close(fd);
  if (firstError) return std::unexpected(*firstError);
  return ok();
}

// The file exists but cannot be read whole: it is moved aside under a name
// that says so, for someone to look at, and never written over. What was
// read before the error stays in memory and goes to a new file at the next
// change. When even the move fails, the queue keeps to memory: nothing
// may replace that file.
void OfflineQueue::moveAside(const Error& why) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string aside = filePath + ".unreadable-" + stamp;
  struct stat st {};
  for (int n = 2; ::lstat(aside.c_str(), &st) == 0; ++n)
    aside = filePath + ".unreadable-" + stamp + "-" + std::to_string(n);
  if (::rename(filePath.c_str(), aside.c_str()) == 0) {
    (void)syncDirectory(filePath);
    TLOG("WARNING: Offline queue file %s cannot be read (%v): moved aside to %s", filePath, why,
         aside);
    return;
  }
  const int err = errno;
  fileBlocked = true;
  TLOG("WARNING: Offline queue file %s cannot be read (%v) nor moved aside to %s (%s): it is "
       "left as it is and queued answers are kept in memory only",
       filePath, why, aside, std::strerror(err));
}

std::int64_t OfflineQueue::heldLocked() const {
  return static_cast<std::int64_t>(messages.size() + replaying.size());
}

bool OfflineQueue::idleLocked() const { return pending.empty() && rewriteWaiters.empty() && !writing; }

Status OfflineQueue::startWriterLocked(std::thread& ended) {
  if (writerRunning) return ok();
  // The new thread waits for mu, which the caller holds until the work is
  // in. It holds no reference: the destructor ends and joins it.
  std::thread next;
  try {
    next = std::thread([this] { writerLoop(); });
  } catch (const std::system_error& e) {
    return fail(Sprintf("cannot start the offline queue's writer thread: %s", e.what()));
  }
  // The earlier writer said under mu that it ends, and does nothing after
  // letting go of it: joining it waits only for the thread's exit.
  ended = std::exchange(writer, std::move(next));
  writerRunning = true;
  return ok();
}

void OfflineQueue::EnqueueAsync(const WSMessage& msg, Done done) {
  Result<std::string> text = encodeMessage(msg);
  if (!text) {
    if (done) done(fail(Sprintf("failed to marshal message: %v", text.error())));
    return;
  }
  EnqueueAsync(QueuedMessage{msg.Type, msg.RequestID, std::move(*text)}, std::move(done));
}

void OfflineQueue::EnqueueAsync(QueuedMessage msg, Done done) {
  // The line without its line feed, as the loader counts it.
  const size_t lineBytes = msg.Text.size();
  if (lineBytes > maxLineBytes) {
    // The loader would skip it after a restart, and the next rewrite would
    // then drop it: better refused now, where the caller hears of it.
    TLOG("WARNING: Refusing queue entry (requestId=%s): its line of %d bytes is longer than "
         "the %d bytes a restart reads back",
         msg.RequestID, lineBytes, maxLineBytes);
    if (done)
      done(fail(Sprintf("queue entry of %d bytes is over the limit of %d bytes", lineBytes,
                        maxLineBytes)));
    return;
  }
  Status refused = ok();
  std::thread ended;
  {
    MutexLock lock(mu);
    const std::int64_t count = heldLocked();
    if (count >= maxSize) {
      refused = fail(Sprintf("offline queue is full (%d/%d)", count, maxSize));
    } else if (Status started = startWriterLocked(ended); !started) {
      refused = std::move(started);
    } else {
      auto shared = std::make_shared<const QueuedMessage>(std::move(msg));
      messages.push_back(shared);
      pending.push_back(Pending{std::move(shared), static_cast<std::int64_t>(messages.size()),
                                std::move(done)});
      workReady.notify_one();
    }
  }
  if (ended.joinable()) ended.join();
  if (!refused && done) done(std::move(refused));
}

Status OfflineQueue::Enqueue(const WSMessage& msg) {
  auto outcome = std::make_shared<std::promise<Status>>();
  auto result = outcome->get_future();
  EnqueueAsync(msg, [outcome](Status st) { outcome->set_value(std::move(st)); });
  return result.get();
}

std::vector<QueuedMessage> OfflineQueue::Drain() {
  MutexLock lock(mu);
  if (messages.empty() && replaying.empty()) return {};
  // The file already holds the earlier batch ahead of the newer messages, so
  // merging them needs no write.
  for (auto& m : messages) replaying.push_back(std::move(m));
  messages.clear();
  TLOG("Drained %d messages from offline queue", replaying.size());
  std::vector<QueuedMessage> out;
  out.reserve(replaying.size());
  for (const auto& m : replaying) out.push_back(*m);
  return out;
}

void OfflineQueue::FinishReplayAsync(size_t sent, std::function<void()> done) {
  Status started = ok();
  std::thread ended;
  {
    MutexLock lock(mu);
    if (!replaying.empty()) {
      sent = std::min(sent, replaying.size());
      const size_t before = messages.size();
      const auto unsent = replaying.begin() + static_cast<std::ptrdiff_t>(sent);
      messages.insert(messages.begin(), std::make_move_iterator(unsent),
                      std::make_move_iterator(replaying.end()));
      replaying.clear();
      // The file holds them still, unless writing it has been failing.
      for (size_t i = 0; i < messages.size() - before && !heldOnlyLocked(); ++i) {
        TLOG("Queued message (requestId=%s, type=%s), queue size: %d", messages[i]->RequestID,
             messages[i]->Type, before + i + 1);
      }
      // With nothing delivered a file that mirrored memory still does.
      if (sent > 0 || !fileMirrorsMemory) {
        fileMirrorsMemory = false;
        ++layoutVersion;
        // Without a writer the file stays as it is, which the next change
        // repairs like any failed rewrite.
        started = startWriterLocked(ended);
        if (started) {
          rewriteWaiters.push_back(done ? std::move(done) : [] {});
          done = nullptr;
          workReady.notify_one();
        }
      }
    }
  }
  if (ended.joinable()) ended.join();
  if (!started) TLOG("WARNING: Failed to clear queue file: %v", started.error());
  if (done) done();
}

void OfflineQueue::FinishReplay(size_t sent) {
  auto written = std::make_shared<std::promise<void>>();
  auto result = written->get_future();
  FinishReplayAsync(sent, [written] { written->set_value(); });
  result.get();
}

void OfflineQueue::Flush() {
  MutexLock lock(mu);
  lock.wait(idle, [this]() TOLVANE_REQUIRES(mu) { return idleLocked(); });
}

std::int64_t OfflineQueue::Size() {
  MutexLock lock(mu);
  return static_cast<std::int64_t>(messages.size());
}

bool OfflineQueue::heldOnlyLocked() const { return diskFailing || fileBlocked; }

std::int64_t OfflineQueue::HeldInMemory() {
  MutexLock lock(mu);
  if (!heldOnlyLocked()) return 0;
  return static_cast<std::int64_t>(messages.size() + replaying.size());
}

// The writer: takes everything waiting at once, writes it with one sync,
// then reports each message in the order handed in. mu is held only to
// take the work and to record the outcome, never across the disk.
// It ends when, under mu, it finds no work after waiting writerLinger, or
// when the queue is being destroyed and everything is written; saying so
// under mu is what lets the next work handed in start a new writer.
void OfflineQueue::writerLoop() {
  for (;;) {
    std::vector<Pending> batch;
    std::vector<std::function<void()>> waiters;
    std::vector<std::shared_ptr<const QueuedMessage>> snapshot;
    bool rewrite = false;
    bool blocked = false;
    std::uint64_t version = 0;
    // A rewrite writes all of memory, so it takes every pending message
    // with it: the file then mirrors memory with none left to append.
    auto takeSnapshot = [&]() TOLVANE_REQUIRES(mu) {
      snapshot.assign(replaying.begin(), replaying.end());
      snapshot.insert(snapshot.end(), messages.begin(), messages.end());
      version = layoutVersion;
      for (auto& p : pending) batch.push_back(std::move(p));
      pending.clear();
    };
    {
      MutexLock lock(mu);
      (void)lock.waitFor(workReady, writerLinger, [this]() TOLVANE_REQUIRES(mu) {
        return stopWriter || !pending.empty() || !rewriteWaiters.empty();
      });
      if (pending.empty() && rewriteWaiters.empty()) {
        // Stopped with all written, or idle for the whole linger.
        writerRunning = false;
        return;
      }
      batch.swap(pending);
      waiters.swap(rewriteWaiters);
      writing = true;
      blocked = fileBlocked;
      rewrite = !fileMirrorsMemory;
      if (rewrite) takeSnapshot();
    }

    Status st = ok();
    if (blocked) {
      st = fail(Sprintf("queue file %s is unreadable and left in place: kept in memory only",
                        filePath));
    } else if (!rewrite) {
      std::optional<Status> appended = appendToDisk(batch);
      // No file to append to: the rewrite creates it, and its outcome is
      // the one reported.
      if (appended) st = *appended;
      if (!appended || !st) {
        // The file may now end in part of a line: rewrite it whole, now if
        // possible, else at the next change.
        MutexLock lock(mu);
        fileMirrorsMemory = false;
        ++layoutVersion;
        takeSnapshot();
        rewrite = true;
      }
    }
    if (rewrite && !blocked) {
      Status saved = saveToDisk(snapshot);
      {
        MutexLock lock(mu);
        fileMirrorsMemory = saved.has_value() && version == layoutVersion;
      }
      // A failed append that the rewrite repaired is no failure; else the
      // first error is the one reported.
      if (st || saved) st = saved;
    }

    {
      MutexLock lock(mu);
      diskFailing = !st;
    }
    for (auto& p : batch) {
      // Only an answer on disk is queued; one held in memory only is the
      // caller's to report, with the error.
      if (st)
        TLOG("Queued message (requestId=%s, type=%s), queue size: %d", p.msg->RequestID,
             p.msg->Type, p.sizeWhenQueued);
      if (p.done) p.done(st);
    }
    if (!waiters.empty() && !st) TLOG("WARNING: Failed to clear queue file: %v", st.error());
    for (auto& w : waiters) w();

    MutexLock lock(mu);
    writing = false;
    if (idleLocked()) idle.notify_all();
  }
}

std::optional<Status> OfflineQueue::appendToDisk(const std::vector<Pending>& batch) {
  std::string text;
  size_t bytes = 0;
  for (const auto& p : batch) bytes += p.msg->Text.size() + 1;
  text.reserve(bytes);
  for (const auto& p : batch) {
    text += p.msg->Text;
    text += '\n';
  }
  if (text.empty()) return ok();
  // No O_CREAT: a missing file is created whole by a rewrite, which gives
  // it its mode and makes its directory entry durable.
  int fd = ::open(filePath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Status st = writeAll(fd, text, filePath);
  if (st) {
    syncs.fetch_add(1);
    if (::fdatasync(fd) != 0) st = std::unexpected(osError("sync", filePath, errno));
  }
  if (::close(fd) != 0 && st) st = std::unexpected(osError("close", filePath, errno));
  return st;
}

Status OfflineQueue::saveToDisk(const std::vector<std::shared_ptr<const QueuedMessage>>& snapshot) {
  const std::string tmpPath = filePath + ".tmp";
  int fd = createTempFile(tmpPath);
  if (fd < 0)
    return fail(Sprintf("failed to create queue temp file: %v", osError("open", tmpPath, errno)));
  // The umask may have cleared bits of the mode; never more than the owner's.
  (void)::fchmod(fd, 0600);

  auto abandon = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmpPath.c_str());
    return std::unexpected(std::move(e));
  };

  std::string buf;
  buf.reserve(kChunkBytes);
  for (const auto& msg : snapshot) {
    buf += msg->Text;
    buf += '\n';
    if (buf.size() >= kChunkBytes) {
      if (auto st = writeAll(fd, buf, tmpPath); !st) return abandon(st.error());
      buf.clear();
    }
  }
  if (auto st = writeAll(fd, buf, tmpPath); !st) return abandon(st.error());
  // The data must be on disk before the rename makes it the queue file, or
  // a power cut could leave an empty or partial file in its place.
  syncs.fetch_add(1);
  if (::fsync(fd) != 0) return abandon(osError("sync", tmpPath, errno));
  if (::close(fd) != 0) {
    Error e = osError("close", tmpPath, errno);
    ::unlink(tmpPath.c_str());
    return std::unexpected(std::move(e));
  }
  if (::rename(tmpPath.c_str(), filePath.c_str()) != 0)
    return fail(Sprintf("rename %s %s: %s", tmpPath, filePath, std::strerror(errno)));
  return syncDirectory(filePath);
}

}  // namespace tolvane
