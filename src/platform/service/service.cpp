#include "platform/service/service.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "platform/core/format.h"
#include "platform/service/internal.h"

namespace tolvane::service {

namespace {

bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == ':';
}

// The name names a file under /etc and is a command argument: one plain path
// component that cannot pass for an option.
Status checkPathSafe(const std::string& name) {
  if (name.empty()) return fail("service name is empty");
  if (name == "." || name == "..") return fail(Sprintf("service name \"%s\" is not allowed", name));
  for (char c : name) {
    if (c == '/') return fail(Sprintf("service name \"%s\" must not contain '/'", name));
    if (isControl(c)) return fail(Sprintf("service name \"%s\" must not contain control characters", name));
  }
  if (name.front() == '-') return fail(Sprintf("service name \"%s\" must not begin with '-'", name));
  return ok();
}

// Every action checks the name in full, not only install: it becomes a unit
// or script file name and an init-system identifier, so only a conservative
// set of characters is accepted, and a name that install would refuse is
// never acted on either (whoever could change the configuration could
// otherwise steer a stop or uninstall run by root at another service).
Status checkName(const std::string& name) {
  if (auto st = checkPathSafe(name); !st) return st;
  for (char c : name) {
    if (c == ' ' || c == '\t') {
      return fail(Sprintf("service name \"%s\" must not contain blanks or control characters", name));
    }
    if (!isNameChar(c)) {
      return fail(Sprintf("service name \"%s\" may only use letters, digits and . _ - :", name));
    }
  }
  if (name.front() == '.') return fail(Sprintf("service name \"%s\" must not begin with '.'", name));
  return ok();
}

Status checkText(std::string_view what, const std::string& text) {
  for (char c : text) {
    if (isControl(c)) return fail(Sprintf("service %s must not contain control characters", what));
  }
  return ok();
}

}  // namespace

Program::~Program() = default;

Result<std::unique_ptr<Service>> New(Program& program, Settings settings, System sys) {
  // The names are checked by the actions that write or name files, not here:
  // running the service must work whatever the service is called.
  if (!sys.run) return fail("service system has no command runner");
  if (!sys.executablePath) return fail("service system has no executable path provider");
  if (!sys.parentPid) return fail("service system has no parent pid provider");
  return std::unique_ptr<Service>(new Service(program, std::move(settings), std::move(sys)));
}

Service::Service(Program& program, Settings settings, System sys)
    : program_(program), settings_(std::move(settings)), sys_(std::move(sys)) {}

Service::~Service() = default;

bool isInteractive(const System& sys) {
  if (auto cgroup = sys.readFile("/proc/1/cgroup"); cgroup) {
    if (cgroup->find("docker") != std::string::npos || cgroup->find("lxc") != std::string::npos) {
      return true;
    }
  }
  const int parent = sys.parentPid();
  if (parent == 1) return false;
  return sys.processName(parent) != "systemd";
}

Result<std::shared_ptr<Logger>> Service::logger() {
  if (isInteractive(sys_)) return makeConsoleLogger(sys_.consoleFd);
  return makeSyslogLogger(sys_, settings_.name);
}

InitKind Service::initKind() {
  init();
  return kind_;
}

InitSystem& Service::init() {
  if (!init_) {
    kind_ = detectInitSystem(sys_);
    init_ = makeInitSystem(kind_, sys_, settings_);
  }
  return *init_;
}

Status Service::Install() {
  if (auto st = checkName(settings_.name); !st) return st;
  if (auto st = checkText("display name", settings_.displayName); !st) return st;
  if (auto st = checkText("description", settings_.description); !st) return st;
  return init().install();
}

Status Service::Uninstall() {
  if (auto st = checkName(settings_.name); !st) return st;
  return init().uninstall();
}

Status Service::StartService() {
  if (auto st = checkName(settings_.name); !st) return st;
  return init().start();
}

Status Service::StopService() {
  if (auto st = checkName(settings_.name); !st) return st;
  return init().stop();
}

Status Service::Restart() {
  if (auto st = checkName(settings_.name); !st) return st;
  return init().restart();
}

Status Service::Control(std::string_view action) {
  Status st;
  if (action == "start") {
    st = StartService();
  } else if (action == "stop") {
    st = StopService();
  } else if (action == "restart") {
    st = Restart();
  } else if (action == "install") {
    st = Install();
  } else if (action == "uninstall") {
    st = Uninstall();
  } else {
    st = fail(Sprintf("Unknown action %s", action));
  }
  if (!st) return fail(Sprintf("Failed to %s %v: %v", action, settings_.displayName, st.error()));
  return ok();
}

Status Service::Run() {
  blockStopSignals();
  if (auto st = program_.Start(); !st) return st;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  for (;;) {
    const int rc = sigwait(&set, &sig);
    if (rc == 0) break;
    if (rc != EINTR) {
      // Without a way to wait, stop now rather than run unstoppable.
      (void)program_.Stop();
      return fail(Sprintf("cannot wait for stop signals: %s", std::strerror(rc)));
    }
  }
  return program_.Stop();
}

}  // namespace tolvane::service
