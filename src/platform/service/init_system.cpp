#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/core/format.h"
#include "platform/service/internal.h"

namespace tolvane::service {

namespace {

std::string dirName(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Creates a file that must not exist yet with exactly the given mode. O_EXCL
// also refuses a symbolic link left in its place, so a planted link cannot
// redirect the write.
Status writeNewFile(const System& sys, const std::string& path, std::string_view content, mode_t mode) {
  if (sys.exists(path)) return fail(Sprintf("Init already exists: %s", path));
  std::error_code ec;
  std::filesystem::create_directories(sys.path(dirName(path)), ec);
  const int fd = open(sys.path(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return fail(Sprintf("Init already exists: %s", path));
    return fail(Sprintf("cannot create %s: %s", path, std::strerror(errno)));
  }
  const char* p = content.data();
  size_t left = content.size();
  std::string error;
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The umask may have cleared bits of the requested mode.
  if (error.empty() && fchmod(fd, mode) != 0) error = std::strerror(errno);
  if (close(fd) != 0 && error.empty()) error = std::strerror(errno);
  if (!error.empty()) {
    unlink(sys.path(path).c_str());
    return fail(Sprintf("cannot write %s: %s", path, error));
  }
  return ok();
}

Status removeFile(const System& sys, const std::string& path) {
  if (unlink(sys.path(path).c_str()) != 0) {
    return fail(Sprintf("cannot remove %s: %s", path, std::strerror(errno)));
  }
  return ok();
}

// A single-quoted shell word: nothing inside is expanded.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// The executable path as systemd reads it in ExecStart and
// ConditionFileIsExecutable: blanks as \x20, '%' doubled so it is not taken
// for a specifier. Characters that systemd would treat as quoting, escapes or
// variables are refused rather than guessed at.
Result<std::string> systemdPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ') {
      out += "\\x20";
    } else if (c == '%') {
      out += "%%";
    } else if (u < 0x20 || u == 0x7f || c == '\\' || c == '"' || c == '\'' || c == '$') {
      return fail(Sprintf("executable path %s cannot be written in a unit file", path));
    } else {
      out += c;
    }
  }
  return out;
}

// A value that systemd takes verbatim apart from specifiers; a trailing
// backslash would join the next line to it.
std::string systemdText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

Result<std::string> absoluteExecutable(const System& sys) {
  auto exe = sys.executablePath();
  if (!exe) return fail(Sprintf("cannot find executable path: %v", exe.error()));
  if (exe->empty() || exe->front() != '/') {
    return fail(Sprintf("executable path %s is not absolute", *exe));
  }
  return *exe;
}

class Systemd final : public InitSystem {
 public:
  using InitSystem::InitSystem;

  Status install() override {
    auto exe = absoluteExecutable(sys);
    if (!exe) return std::unexpected(exe.error());
    auto unit = systemdUnit(settings, *exe);
    if (!unit) return std::unexpected(unit.error());
    // A unit of the same name that a package ships: one in /etc would hide
    // it, and with it the package's settings.
    for (const std::string& shipped : {"/usr/lib/systemd/system/" + unitName(),
                                       "/lib/systemd/system/" + unitName()}) {
      if (sys.exists(shipped)) return fail(Sprintf("Init already exists: %s", shipped));
    }
    if (auto st = writeNewFile(sys, unitPath(), *unit, 0644); !st) return st;
    if (auto st = run({"systemctl", "enable", unitName()}); !st) {
      // Leave nothing behind, so the install can simply be tried again.
      (void)removeFile(sys, unitPath());
      return st;
    }
    if (auto st = run({"systemctl", "daemon-reload"}); !st) {
      // Likewise; the enable links would otherwise point at a missing unit.
      (void)run({"systemctl", "disable", unitName()});
      (void)removeFile(sys, unitPath());
      return st;
    }
    return ok();
  }

  Status uninstall() override {
    if (auto st = run({"systemctl", "disable", unitName()}); !st) return st;
    return removeFile(sys, unitPath());
  }

  Status start() override { return run({"systemctl", "start", unitName()}); }
  Status stop() override { return run({"systemctl", "stop", unitName()}); }
  Status restart() override { return run({"systemctl", "restart", unitName()}); }

 private:
  std::string unitName() const { return settings.name + ".service"; }
  std::string unitPath() const { return "/etc/systemd/system/" + unitName(); }
};

class Upstart final : public InitSystem {
 public:
  using InitSystem::InitSystem;

  Status install() override {
    auto exe = absoluteExecutable(sys);
    if (!exe) return std::unexpected(exe.error());
    std::string description;
    for (char c : settings.description) description += (c == '"' || c == '\\') ? '\'' : c;
    // exec goes through /bin/sh because of the quotes; the quoting keeps the
    // path a single word whatever it contains.
    const std::string job =
        "# " + settings.displayName + "\n"
        "description \"" + description + "\"\n"
        "\n"
        "start on runlevel [2345]\n"
        "stop on runlevel [!2345]\n"
        "\n"
        "respawn\n"
        "respawn limit 10 5\n"
        "\n"
        "exec " + shellQuote(*exe) + "\n";
    return writeNewFile(sys, jobPath(), job, 0644);
  }

  Status uninstall() override { return removeFile(sys, jobPath()); }

  Status start() override { return run({"initctl", "start", settings.name}); }
  Status stop() override { return run({"initctl", "stop", settings.name}); }
  Status restart() override { return run({"initctl", "restart", settings.name}); }

 private:
  std::string jobPath() const { return "/etc/init/" + settings.name + ".conf"; }
};

class OpenRC final : public InitSystem {
 public:
  using InitSystem::InitSystem;

  Status install() override {
    auto exe = absoluteExecutable(sys);
    if (!exe) return std::unexpected(exe.error());
    const std::string script =
        "#!/sbin/openrc-run\n"
        "\n"
        "name=" + shellQuote(settings.displayName) + "\n"
        "description=" + shellQuote(settings.description) + "\n"
        "supervisor=supervise-daemon\n"
        "command=" + shellQuote(*exe) + "\n"
        // supervise-daemon discards the output unless told where it goes;
        // the agent logs to standard output by default.
        "output_log=" + shellQuote(logPath()) + "\n"
        "error_log=" + shellQuote(logPath()) + "\n";
    if (auto st = writeNewFile(sys, scriptPath(), script, 0755); !st) return st;
    if (auto st = run({"rc-update", "add", settings.name, "default"}); !st) {
      (void)removeFile(sys, scriptPath());
      return st;
    }
    return ok();
  }

  Status uninstall() override {
    if (auto st = run({"rc-update", "del", settings.name, "default"}); !st) return st;
    return removeFile(sys, scriptPath());
  }

  Status start() override { return run({"rc-service", settings.name, "start"}); }
  Status stop() override { return run({"rc-service", settings.name, "stop"}); }
  Status restart() override { return run({"rc-service", settings.name, "restart"}); }

 private:
  std::string scriptPath() const { return "/etc/init.d/" + settings.name; }
  std::string logPath() const { return "/var/log/" + settings.name + ".log"; }
};

constexpr const char* kSysVBody = R"sh(
pid_file="/var/run/$name.pid"
log_file="/var/log/$name.log"

is_running() {
	[ -f "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null
}

do_start() {
	if is_running; then
		echo "$name is already running"
		return 0
	fi
	echo "Starting $name"
	cd / || return 1
	"$cmd" >>"$log_file" 2>&1 </dev/null &
	echo $! >"$pid_file"
	sleep 1
	if ! is_running; then
		echo "$name failed to start, see $log_file"
		rm -f "$pid_file"
		return 1
	fi
}

do_stop() {
	if ! is_running; then
		echo "$name is not running"
		rm -f "$pid_file"
		return 0
	fi
	echo "Stopping $name"
	kill "$(cat "$pid_file")"
	i=0
	while is_running && [ "$i" -lt 10 ]; do
		sleep 1
		i=$((i + 1))
	done
	if is_running; then
		echo "$name did not stop"
		return 1
	fi
	rm -f "$pid_file"
}

case "$1" in
	start)
		do_start
		;;
	stop)
		do_stop
		;;
	restart)
		do_stop && do_start
		;;
	status)
		if is_running; then
			echo "$name is running"
		else
			echo "$name is stopped"
			exit 3
		fi
		;;
	*)
		echo "Usage: $0 {start|stop|restart|status}"
		exit 2
		;;
esac
)sh";

class SystemV final : public InitSystem {
 public:
  using InitSystem::InitSystem;

  Status install() override {
    auto exe = absoluteExecutable(sys);
    if (!exe) return std::unexpected(exe.error());
    const std::string script =
        "#!/bin/sh\n"
        "### BEGIN INIT INFO\n"
        "# Provides:          " + settings.name + "\n"
        "# Required-Start:    $local_fs $network $syslog\n"
        "# Required-Stop:     $local_fs $network $syslog\n"
        "# Default-Start:     2 3 4 5\n"
        "# Default-Stop:      0 1 6\n"
        "# Short-Description: " + settings.displayName + "\n"
        "# Description:       " + settings.description + "\n"
        "### END INIT INFO\n"
        "\n"
        "name=" + shellQuote(settings.name) + "\n"
        "cmd=" + shellQuote(*exe) + "\n" +
        kSysVBody;
    if (auto st = writeNewFile(sys, scriptPath(), script, 0755); !st) return st;
    const std::string target = "../init.d/" + settings.name;
    for (const auto& link : links()) {
      std::error_code ec;
      std::filesystem::create_directories(sys.path(dirName(link)), ec);
      if (symlink(target.c_str(), sys.path(link).c_str()) != 0) {
        const std::string why = std::strerror(errno);
        (void)uninstall();
        return fail(Sprintf("cannot link %s: %s", link, why));
      }
    }
    return ok();
  }

  Status uninstall() override {
    for (const auto& link : links()) unlink(sys.path(link).c_str());
    return removeFile(sys, scriptPath());
  }

  Status start() override { return run({scriptPath(), "start"}); }
  Status stop() override { return run({scriptPath(), "stop"}); }
  Status restart() override { return run({scriptPath(), "restart"}); }

 private:
  std::string scriptPath() const { return "/etc/init.d/" + settings.name; }

  std::vector<std::string> links() const {
    std::vector<std::string> out;
    for (char level : {'2', '3', '4', '5'}) {
      out.push_back(std::string("/etc/rc") + level + ".d/S50" + settings.name);
    }
    for (char level : {'0', '1', '6'}) {
      out.push_back(std::string("/etc/rc") + level + ".d/K02" + settings.name);
    }
    return out;
  }
};

// An inittab entry id:runlevels:action:process whose action is sysinit and
// whose process is OpenRC.
bool inittabRunsOpenRC(std::string_view text) {
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields;
    for (int i = 0; i < 3; ++i) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) break;
      fields.push_back(line.substr(0, colon));
      line = line.substr(colon + 1);
    }
    if (fields.size() == 3 && fields[2] == "sysinit" && line.find("openrc") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool onSearchPath(const System& sys, std::string_view program) {
  std::string_view dirs = sys.searchPath;
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = sys.path(std::string(dir) + "/" + std::string(program));
    if (access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

Result<std::string> systemdUnit(const Settings& settings, std::string_view executable) {
  auto escaped = systemdPath(executable);
  if (!escaped) return std::unexpected(escaped.error());
  return "[Unit]\n"
         "Description=" + systemdText(settings.description) + "\n"
         "ConditionFileIsExecutable=" + *escaped + "\n"
         "\n"
         "[Service]\n"
         "StartLimitInterval=5\n"
         "StartLimitBurst=10\n"
         "ExecStart=" + *escaped + "\n"
         "Restart=always\n"
         "RestartSec=120\n"
         "EnvironmentFile=-/etc/sysconfig/" + settings.name + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

InitSystem::~InitSystem() = default;

Status InitSystem::run(const std::vector<std::string>& argv) const {
  auto out = sys.run(argv);
  if (!out) return std::unexpected(out.error());
  return ok();
}

std::unique_ptr<InitSystem> makeInitSystem(InitKind kind, const System& sys, const Settings& settings) {
  switch (kind) {
    case InitKind::Systemd:
      return std::make_unique<Systemd>(sys, settings);
    case InitKind::Upstart:
      return std::make_unique<Upstart>(sys, settings);
    case InitKind::OpenRC:
      return std::make_unique<OpenRC>(sys, settings);
    case InitKind::SystemV:
      break;
  }
  return std::make_unique<SystemV>(sys, settings);
}

std::string_view initKindName(InitKind kind) {
  switch (kind) {
    case InitKind::Systemd:
      return "systemd";
    case InitKind::Upstart:
      return "upstart";
    case InitKind::OpenRC:
      return "openrc";
    case InitKind::SystemV:
      break;
  }
  return "sysv";
}

InitKind detectInitSystem(const System& sys) {
  struct stat st {};
  if ((stat(sys.path("/run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ||
      sys.processName(1) == "systemd") {
    return InitKind::Systemd;
  }
  if (sys.exists("/sbin/upstart-udev-bridge")) return InitKind::Upstart;
  if (sys.exists("/sbin/initctl") && sys.run) {
    auto out = sys.run({"/sbin/initctl", "--version"});
    if (out && out->find("upstart") != std::string::npos) return InitKind::Upstart;
  }
  if (onSearchPath(sys, "openrc-init")) return InitKind::OpenRC;
  if (auto inittab = sys.readFile("/etc/inittab"); inittab && inittabRunsOpenRC(*inittab)) {
    return InitKind::OpenRC;
  }
  return InitKind::SystemV;
}

}  // namespace tolvane::service
