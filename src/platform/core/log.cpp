#include "platform/core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/core/mutex.h"

namespace tolvane::log {
namespace {

Mutex mu;
int outputFd TOLVANE_GUARDED_BY(mu) = 2;
int headerFlags TOLVANE_GUARDED_BY(mu) = kDate | kTime;
std::function<void(std::string_view)>* captureSink TOLVANE_GUARDED_BY(mu) = nullptr;
// Lines of the holding thread not yet written, and whether a flush is on its
// way for them. Held lines beyond this size are written at once.
constexpr size_t kMaxHeldBytes = 64 * 1024;
std::string held TOLVANE_GUARDED_BY(mu);
bool flushScheduled TOLVANE_GUARDED_BY(mu) = false;
// Set on a thread that holds its lines: how it has its flush run.
thread_local std::function<void()> holdingThreadFlush;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // A failed write loses the line; the writer goes on.
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view baseName(const char* file) {
  std::string_view f(file ? file : "");
  auto slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

void writeHeld() TOLVANE_REQUIRES(mu) {
  if (held.empty()) return;
  writeAll(outputFd, held);
  held.clear();
  if (held.capacity() > kMaxHeldBytes) held.shrink_to_fit();
}

}  // namespace

void setOutput(int fd) {
  MutexLock lock(mu);
  writeHeld();
  outputFd = fd;
}

void setFlags(int f) {
  MutexLock lock(mu);
  headerFlags = f;
}

int flags() {
  MutexLock lock(mu);
  return headerFlags;
}

std::string formatLine(int f, const char* file, int line, std::string_view message) {
  std::string out;
  out.reserve(message.size() + 48);
  if (f & (kDate | kTime)) {
    // Lines come many to a second: the stamp is made once per second.
    thread_local std::time_t stampSecond = -1;
    thread_local int stampFlags = 0;
    thread_local std::string stamp;
    std::time_t now = std::time(nullptr);
    int wanted = f & (kDate | kTime);
    if (now != stampSecond || wanted != stampFlags) {
      std::tm tm{};
      localtime_r(&now, &tm);
      char buf[32];
      stamp.clear();
      if (f & kDate) {
        std::snprintf(buf, sizeof buf, "%04d/%02d/%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday);
        stamp += buf;
      }
      if (f & kTime) {
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
        stamp += buf;
      }
      stampSecond = now;
      stampFlags = wanted;
    }
    out += stamp;
  }
  if (f & kSource) {
    out += baseName(file);
    out += ':';
    out += std::to_string(line);
    out += ": ";
  }
  out += message;
  if (message.empty() || message.back() != '\n') out += '\n';
  return out;
}

void write(const char* file, int line, std::string_view message) {
  std::function<void()>* schedule = nullptr;
  {
    MutexLock lock(mu);
    std::string text = formatLine(headerFlags, file, line, message);
    if (captureSink) {
      (*captureSink)(text);
      return;
    }
    if (!holdingThreadFlush || held.size() + text.size() > kMaxHeldBytes) {
      // Held lines were logged first: they go out first, in the same write.
      if (held.empty()) {
        writeAll(outputFd, text);
      } else {
        held += text;
        writeHeld();
      }
      return;
    }
    held += text;
    if (!flushScheduled) {
      flushScheduled = true;
      schedule = &holdingThreadFlush;
    }
  }
  if (schedule) (*schedule)();
}

void holdLinesOnThisThread(std::function<void()> scheduleFlush) {
  holdingThreadFlush = std::move(scheduleFlush);
}

void flush() {
  MutexLock lock(mu);
  flushScheduled = false;
  writeHeld();
}

void fatal(const char* file, int line, std::string_view message) {
  write(file, line, message);
  flush();
  std::_Exit(1);
}

CaptureForTest::CaptureForTest(std::function<void(std::string_view)> sink) {
  MutexLock lock(mu);
  captureSink = new std::function<void(std::string_view)>(std::move(sink));
}

CaptureForTest::~CaptureForTest() {
  MutexLock lock(mu);
  delete captureSink;
  captureSink = nullptr;
}

}  // namespace tolvane::log
