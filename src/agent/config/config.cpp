#include "agent/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

#include "platform/core/files.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/ini/ini.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDefaultReconnectSeconds = 10;
constexpr std::int64_t kDefaultHeartbeatSeconds = 30;
constexpr std::int64_t kDefaultConnectionTimeoutSeconds = 30;
constexpr std::int64_t kDefaultStatusPollSeconds = 5;
constexpr std::int64_t kDefaultPOSTimeoutSeconds = 30;
constexpr std::int64_t kDefaultQueueMaxSize = 1000;

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::unexpected<Error> sysFail(std::string_view what, const std::string& path, int err) {
  return fail(Sprintf("%s %s: %s", what, path, errnoText(err)));
}

// The whole file, or nullopt when it does not exist. A directory or a file
// that cannot be opened or read is an error.
Result<std::optional<std::string>> readWhole(const std::string& path) {
  // As root, not through a link that the agent's user could have planted.
  const int fd = files::openGuarded(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return sysFail("open", path, errno);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return sysFail("read", path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// Follows symbolic links so that a save replaces the link's target and the
// link stays. A dangling link gives the path it points to. As root, a link
// that root does not own is not followed: the save then fails on it.
Result<std::string> resolveLinks(const std::string& path) {
  fs::path p(path);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec && st.type() != fs::file_type::not_found)
      return sysFail("lstat", p.string(), ec.value());
    if (st.type() != fs::file_type::symlink) return p.string();
    if (files::runningAsRoot() && files::guardedTarget(p.string()) == p.string())
      return p.string();
    const fs::path link = fs::read_symlink(p, ec);
    if (ec) return sysFail("readlink", p.string(), ec.value());
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  return sysFail("resolve", path, ELOOP);
}

std::string randomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string s(8, ' ');
  for (char& c : s) c = kChars[pick(rd)];
  return s;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Status syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysFail("open directory", dir, errno);
  // Some file systems cannot sync a directory (EINVAL); the rename stands.
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return sysFail("fsync", dir, err);
  return ok();
}

// Rewrites an existing file in place, for when no temporary file can take
// its place. The space is reserved first, so a full disk fails before the
// old text is touched; the write itself is then not atomic.
Status writeInPlace(const std::string& target, std::string_view data) {
  const int fd = files::openGuarded(target, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return sysFail("open", target, errno);
  auto done = [&](Status st) {
    ::close(fd);
    return st;
  };
  const auto size = static_cast<off_t>(data.size());
  if (size > 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno == ENOSPC)
    return done(sysFail("write", target, errno));
  off_t offset = 0;
  while (offset < size) {
    const ssize_t n = ::pwrite(fd, data.data() + offset, data.size() - static_cast<std::size_t>(offset), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done(sysFail("write", target, errno));
    }
    offset += n;
  }
  if (::ftruncate(fd, size) != 0) return done(sysFail("truncate", target, errno));
  if (::fsync(fd) != 0) return done(sysFail("fsync", target, errno));
  const int rc = ::close(fd);
  if (rc != 0) return sysFail("close", target, errno);
  return ok();
}

// The directory refuses new entries (no write permission, a read-only mount)
// or the file cannot be replaced (it is a mount point of its own, as a
// single file mounted into a container is); the file itself may still take
// a write.
bool cannotReplace(int err) { return err == EACCES || err == EPERM || err == EROFS || err == EBUSY; }

// Replaces target with data so that a reader sees either the old text or the
// new, never a part: temporary file beside it, fsync, rename, fsync of the
// directory. An existing file's permission bits (and owner, when we may set
// it) carry over; a new file gets 0666 less the umask. When no temporary file
// can be created or renamed over the target, an existing writable target is
// rewritten in place instead.
Status replaceFile(const std::string& target, std::string_view data) {
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return sysFail("stat", target, errno);
  // A read-only file is a refusal to be rewritten, even though the rename
  // would succeed in a writable directory.
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    return sysFail("open", target, errno);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = target + ".tmp-" + randomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && exists && cannotReplace(errno)) return writeInPlace(target, data);
    if (fd < 0 && errno != EEXIST) return sysFail("create", tmp, errno);
  }
  if (fd < 0) return sysFail("create", tmp, EEXIST);

  auto abandon = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };

  if (exists) {
    if (::fchmod(fd, old.st_mode & 07777) != 0)
      return abandon({Sprintf("chmod %s: %s", tmp, errnoText(errno))});
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Only a privileged process may give a file away; otherwise the new
        // file belongs to us, as a freshly created one would.
      }
    }
  }
  if (auto st = writeAll(fd, data, tmp); !st) return abandon(st.error());
  if (::fsync(fd) != 0) return abandon({Sprintf("fsync %s: %s", tmp, errnoText(errno))});
  const int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return abandon({Sprintf("close %s: %s", tmp, errnoText(errno))});
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (exists && cannotReplace(err)) {
      ::unlink(tmp.c_str());
      return writeInPlace(target, data);
    }
    return abandon({Sprintf("rename %s: %s", tmp, errnoText(err))});
  }

  std::string dir = fs::path(target).parent_path().string();
  return syncDirectory(dir.empty() ? "." : dir);
}

void warnReplaced(std::string_view section, std::string_view key, const ini::Document& doc,
                  std::string_view reason, Duration def) {
  TLOG("WARNING: %s.%s = %s ignored (%s), using the default %v", section, key,
       doc.value(section, key).value_or(""), reason, def);
}

// Whole seconds from the file as a duration, settled as config.h describes.
Duration readSeconds(const ini::Document& doc, std::string_view section, std::string_view key,
                     std::int64_t defSeconds, bool mustBePositive) {
  const Duration def = std::chrono::seconds(defSeconds);
  const auto d = secondsToDuration(ini::integerOr(doc, section, key, defSeconds));
  if (!d) {
    warnReplaced(section, key, doc, "too large for a duration", def);
    return def;
  }
  if (mustBePositive && *d <= Duration::zero()) {
    warnReplaced(section, key, doc, "the period must be positive", def);
    return def;
  }
  return *d;
}

Config fromDocument(const ini::Document& doc) {
  Config c;
  c.PortalURL = ini::textOr(doc, "Portal", "URL", kDefaultPortalURL);
  c.PortalAPIURL = ini::textOr(doc, "Portal", "APIURL", kDefaultPortalAPIURL);
  c.AgentID = ini::text(doc, "Portal", "AgentID");
  c.PortalProxy = ini::text(doc, "Portal", "Proxy");
  c.ReconnectInterval =
      readSeconds(doc, "Portal", "ReconnectInterval", kDefaultReconnectSeconds, false);
  c.ReconnectJitter = ini::flagOr(doc, "Portal", "ReconnectJitter", false);
  c.HeartbeatInterval =
      readSeconds(doc, "Portal", "HeartbeatInterval", kDefaultHeartbeatSeconds, true);
  c.ConnectionTimeout =
      readSeconds(doc, "Portal", "ConnectionTimeout", kDefaultConnectionTimeoutSeconds, false);
  c.StatusPollInterval =
      readSeconds(doc, "Portal", "StatusPollInterval", kDefaultStatusPollSeconds, true);
  c.POSBaseURL = ini::text(doc, "POS", "BaseURL");
  c.POSBearerToken = ini::text(doc, "POS", "BearerToken");
  c.POSPinCode = ini::text(doc, "POS", "PinCode");
  c.POSTimeout = readSeconds(doc, "POS", "Timeout", kDefaultPOSTimeoutSeconds, false);
  c.QueueMaxSize = ini::integerOr(doc, "Queue", "MaxSize", kDefaultQueueMaxSize);
  c.QueueFilePath = ini::textOr(doc, "Queue", "FilePath", "queue.jsonl");
  c.LogLevel = ini::textOr(doc, "Logging", "Level", "INFO");
  c.LogFile = ini::textOr(doc, "Logging", "File", "tolvane.log");
  c.LogToConsole = ini::flagOr(doc, "Logging", "Console", true);
  c.DebugPOS = ini::flagOr(doc, "Logging", "DebugPOS", false);
  c.ServiceName = ini::textOr(doc, "Service", "Name", "Tolvane");
  c.ServiceDesc =
      ini::textOr(doc, "Service", "Description", "Tolvane Portal WebSocket Proxy Agent");
  c.StatusListen = doc.value("Status", "Listen").value_or(kDefaultStatusListen);
  return c;
}

Result<ini::Document> loadDocument(const std::string& path) {
  auto text = readWhole(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return fail(Sprintf("open %s: %s", path, errnoText(ENOENT)));
  auto doc = ini::parse(**text);
  if (!doc) return fail(Sprintf("%s: %v", path, doc.error()));
  return doc;
}

}  // namespace

Config DefaultConfig() { return fromDocument(ini::Document{}); }

std::shared_ptr<Config> LoadConfig(const std::string& path) {
  auto doc = loadDocument(path);
  if (!doc) {
    TLOG("No config file found at %s \u2014 using production defaults (%s)", path,
         kDefaultPortalHost);
    return std::make_shared<Config>(DefaultConfig());
  }
  TLOG("Config file loaded: %s", path);
  auto cfg = std::make_shared<Config>(fromDocument(*doc));
  TLOG("Configuration loaded successfully");
  TLOG("Portal URL: %s", cfg->PortalURL);
  TLOG("POS Base URL: %s", cfg->POSBaseURL);
  return cfg;
}

Status Config::SaveAgentID(const std::string& id) {
  if (configPath.empty()) return ok();
  AgentID = id;

  auto saveFailed = [](const Error& e) { return fail(Sprintf("failed to save config: %v", e)); };

  auto target = resolveLinks(configPath);
  if (!target) return saveFailed(target.error());

  // A file that exists but cannot be read or parsed is left alone: starting
  // from an empty document would throw its text away.
  auto text = readWhole(*target);
  if (!text) return saveFailed(text.error());
  ini::Document doc;
  if (*text) {
    auto parsed = ini::parse(**text);
    if (!parsed) return saveFailed(Error{Sprintf("%s: %v", *target, parsed.error())});
    doc = std::move(*parsed);
  }

  ini::Section& portal = doc.ensureSection("Portal");
  portal.set("AgentID", id);
  if (doc.value("Portal", "URL").value_or("").empty()) portal.set("URL", PortalURL);
  if (doc.value("Portal", "APIURL").value_or("").empty()) portal.set("APIURL", PortalAPIURL);

  if (auto st = replaceFile(*target, ini::write(doc)); !st) return saveFailed(st.error());
  TLOG("Agent ID saved to %s", configPath);
  return ok();
}

}  // namespace tolvane
