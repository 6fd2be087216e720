#include "agent/queue/offline_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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

// Makes a rename in dir durable.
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

}  // namespace

OfflineQueue::OfflineQueue(std::string path, std::int64_t capacity, size_t lineLimit)
    : filePath(std::move(path)), maxSize(capacity), maxLineBytes(lineLimit) {}

std::shared_ptr<OfflineQueue> OfflineQueue::NewOfflineQueue(std::string path, std::int64_t maxSize) {
  return NewOfflineQueueForTest(std::move(path), maxSize, kMaxLineBytes);
}

std::shared_ptr<OfflineQueue> OfflineQueue::NewOfflineQueueForTest(std::string path,
                                                                   std::int64_t maxSize,
                                                                   size_t maxLineBytes) {
  std::shared_ptr<OfflineQueue> q(new OfflineQueue(std::move(path), maxSize, maxLineBytes));
  if (auto st = q->loadFromDisk(); !st) {
    TLOG("WARNING: Failed to load offline queue from disk: %v", st.error());
  } else if (!q->messages.empty()) {
    TLOG("Loaded %d queued messages from disk", q->messages.size());
  }
  q->depth.store(static_cast<std::int64_t>(q->messages.size()));
  return q;
}

void OfflineQueue::loadLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto msg = decodeMessage(line);
  if (!msg) {
    TLOG("WARNING: Skipping malformed queue entry: %v", msg.error());
    return;
  }
  messages.push_back(std::move(*msg));
}

Status OfflineQueue::loadFromDisk() {
  int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ok();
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
  auto endLine = [&] {
    if (overLimit) {
      TLOG("WARNING: Skipping malformed queue entry: %v",
           Error{Sprintf("queue entry longer than %d bytes", maxLineBytes)});
    } else if (!broken) {
      loadLine(line);
    }
    line.clear();
    overLimit = broken = false;
  };

  std::string buf(kChunkBytes, '\0');
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!firstError) firstError = osError("read", filePath, errno);
      // Step over the bad spot and read on; the line it cut is lost.
      line.clear();
      broken = true;
      offset = (offset / kSkipBytes + 1) * kSkipBytes;
      if (++readErrors >= kMaxReadErrors || offset >= fileSize) break;
      continue;
    }
    if (n == 0) break;
    offset += n;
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
  // The last line needs no line feed.
  if (!line.empty() || overLimit) endLine();
  ::close(fd);
  if (firstError) return std::unexpected(*firstError);
  return ok();
}

Status OfflineQueue::Enqueue(const WSMessage& msg) {
  std::lock_guard lock(mu);
  auto count = static_cast<std::int64_t>(messages.size());
  if (count >= maxSize) return fail(Sprintf("offline queue is full (%d/%d)", count, maxSize));
  messages.push_back(msg);
  depth.store(count + 1);
  TLOG("Queued message (requestId=%s, type=%s), queue size: %d", msg.RequestID, msg.Type,
       messages.size());
  return saveToDisk();
}

std::vector<WSMessage> OfflineQueue::Drain() {
  std::lock_guard lock(mu);
  if (messages.empty()) return {};
  std::vector<WSMessage> out = std::move(messages);
  messages.clear();
  depth.store(0);
  if (auto st = saveToDisk(); !st) TLOG("WARNING: Failed to clear queue file: %v", st.error());
  TLOG("Drained %d messages from offline queue", out.size());
  return out;
}

std::int64_t OfflineQueue::Size() {
  std::lock_guard lock(mu);
  return static_cast<std::int64_t>(messages.size());
}

Status OfflineQueue::saveToDisk() {
  const std::string tmpPath = filePath + ".tmp";
  int fd = ::open(tmpPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(Sprintf("failed to create queue temp file: %v", osError("open", tmpPath, errno)));
  }
  // A temp file left by an earlier run keeps its old mode through O_TRUNC.
  (void)::fchmod(fd, 0600);

  auto abandon = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmpPath.c_str());
    return std::unexpected(std::move(e));
  };

  std::string buf;
  buf.reserve(kChunkBytes);
  for (const auto& msg : messages) {
    auto text = encodeMessage(msg);
    if (!text) {
      TLOG("WARNING: Failed to marshal queue entry: %v", text.error());
      continue;
    }
    buf += *text;
    buf += '\n';
    if (buf.size() >= kChunkBytes) {
      if (auto st = writeAll(fd, buf, tmpPath); !st) return abandon(st.error());
      buf.clear();
    }
  }
  if (auto st = writeAll(fd, buf, tmpPath); !st) return abandon(st.error());
  // The data must be on disk before the rename makes it the queue file, or
  // a power cut could leave an empty or partial file in its place.
  if (::fsync(fd) != 0) return abandon(osError("sync", tmpPath, errno));
  if (::close(fd) != 0) {
    Error e = osError("close", tmpPath, errno);
    ::unlink(tmpPath.c_str());
    return std::unexpected(std::move(e));
  }
  if (::rename(tmpPath.c_str(), filePath.c_str()) != 0) {
    return fail(Sprintf("rename %s %s: %s", tmpPath, filePath, std::strerror(errno)));
  }
  return syncDirectory(filePath);
}

}  // namespace tolvane
