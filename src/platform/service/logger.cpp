/*
 * Stamps messages with the local time and delivers them to a file descriptor or to the local
 * syslog socket, behind one Logger interface. The factory functions at the end are the way in; the
 * syslog one connects first, so a logger it returns starts with an open socket. Delivery failures
 * come back as a Status. Console logging keeps no changing state, while a syslog send may replace
 * its socket and therefore holds a mutex.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/core/format.h"
#include "platform/core/mutex.h"
#include "platform/service/internal.h"

namespace tolvane::service {

namespace {

// A write may take only part of the data: if 60 of 100 bytes go out, the next pass offers the
// remaining 40. On an error other than an interruption, bytes already taken stay written.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Sprintf("write: %s", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// Loggers are called from several threads, and localtime would share one static buffer between
// them; localtime_r fills our own.
std::tm localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  localtime_r(&now, &tm);
  return tm;
}

// 09:15:00
std::string timeOfDay() {
  const std::tm tm = localNow();
  char buf[16];
  const size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string(buf, n);
}

// Mar  1 09:15:00, as syslog entries carry it
std::string syslogStamp() {
  const std::tm tm = localNow();
  char buf[32];
  // %e pads a one-digit day with a blank, so the stamp keeps its width.
  const size_t n = std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  return std::string(buf, n);
}

// "I: 09:15:00 message": one write per line, so lines of different threads
// do not interleave.
class ConsoleLogger final : public Logger {
 public:
  // The descriptor is borrowed: it is not closed here and must stay open while the logger is in
  // use.
  explicit ConsoleLogger(int out) : fd(out) {}
  Status Info(std::string_view message) override { return line("I: ", message); }
  Status Error(std::string_view message) override { return line("E: ", message); }

 private:
  Status line(std::string_view prefix, std::string_view message) {
    std::string text(prefix);
    text += timeOfDay();
    text += ' ';
    text += message;
    text += '\n';
    return writeAll(fd, text);
  }
  int fd;
};

constexpr const char* kSyslogSockets[] = {"/dev/log", "/var/run/syslog", "/var/run/log"};
// The facility sits above three severity bits, so or-ing the two gives the priority: 24 | 3 is
// <27> for an error, 24 | 6 is <30> for information.
constexpr int kFacilityDaemon = 3 << 3;
constexpr int kSeverityError = 3;
constexpr int kSeverityInfo = 6;

struct SyslogSocket {
  int fd = -1;
  bool stream = false;
};

Result<SyslogSocket> connectUnix(const std::string& path) {
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The >= keeps a byte for the terminating zero, which the memcpy copies along.
  if (path.size() >= sizeof addr.sun_path) return fail(Sprintf("%s: path too long", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  std::string why;
  // A socket can connect only to one of its own type. EPROTOTYPE reports a mismatch, the one
  // failure that a stream socket could cure.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Sprintf("socket: %s", std::strerror(errno)));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      return SyslogSocket{fd, type == SOCK_STREAM};
    }
    why = std::strerror(errno);
    close(fd);
    if (errno != EPROTOTYPE) break;
  }
  return fail(Sprintf("%s: %s", path, why));
}

Result<SyslogSocket> connectSyslog(const System& sys) {
  std::string tried;
  for (const char* path : kSyslogSockets) {
    auto sock = connectUnix(sys.path(path));
    if (sock) return sock;
    if (!tried.empty()) tried += "; ";
    tried += sock.error().message;
  }
  return fail(Sprintf("no syslog socket can be reached (%s)", tried));
}

// Entries in the traditional form "<PRI>Mmm dd hh:mm:ss tag[pid]: message"
// on the local syslog socket. A send that fails because the daemon was
// restarted is retried once on a fresh connection.
class SyslogLogger final : public Logger {
 public:
  SyslogLogger(const System& sys, std::string ident, SyslogSocket connected)
      : tag(std::move(ident)), sock(connected) {
    // Copied so that the logger does not depend on the caller's System staying alive. The other
    // members stay unset, so connectSyslog must use nothing beyond path().
    sockets.root = sys.root;
  }
  ~SyslogLogger() override {
    if (sock.fd >= 0) close(sock.fd);
  }
  SyslogLogger(const SyslogLogger&) = delete;
  SyslogLogger& operator=(const SyslogLogger&) = delete;

  Status Info(std::string_view message) override { return send(kSeverityInfo, message); }
  Status Error(std::string_view message) override { return send(kSeverityError, message); }

 private:
  Status send(int severity, std::string_view message) {
    std::string entry = Sprintf("<%d>", kFacilityDaemon | severity);
    entry += syslogStamp();
    entry += Sprintf(" %s[%d]: ", tag, static_cast<int>(getpid()));
    entry += message;
    MutexLock lock(sockMutex);
    if (sendOnce(entry)) return ok();
    close(sock.fd);
    // If reconnecting fails, -1 keeps the destructor from closing a number since reused for
    // another file, and the next send tries to connect again.
    sock.fd = -1;
    auto fresh = connectSyslog(sockets);
    if (!fresh) return std::unexpected(fresh.error());
    sock = *fresh;
    if (sendOnce(entry)) return ok();
    return fail(Sprintf("syslog: %s", std::strerror(errno)));
  }

  bool sendOnce(const std::string& entry) TOLVANE_REQUIRES(sockMutex) {
    if (sock.fd < 0) return false;
    // Stream sockets need a terminator between entries; a datagram is one.
    std::string_view data(entry.c_str(), entry.size() + (sock.stream ? 1 : 0));
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, a stream peer that has gone would raise SIGPIPE instead of returning
      // an error to retry on.
      const ssize_t n = ::send(sock.fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  System sockets;  // only its root, to find the sockets again
  std::string tag;
  Mutex sockMutex;
  SyslogSocket sock TOLVANE_GUARDED_BY(sockMutex);
};

}  // namespace

Logger::~Logger() = default;

std::shared_ptr<Logger> makeConsoleLogger(int fd) { return std::make_shared<ConsoleLogger>(fd); }

Result<std::shared_ptr<Logger>> makeSyslogLogger(const System& sys, std::string tag) {
  auto sock = connectSyslog(sys);
  if (!sock) return std::unexpected(sock.error());
  return std::make_shared<SyslogLogger>(sys, std::move(tag), *sock);
}

}  // namespace tolvane::service
