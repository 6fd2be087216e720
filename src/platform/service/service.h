#pragma once
// The service manager: installs, uninstalls, starts, stops and restarts the
// running executable as a system service (systemd, Upstart, OpenRC or System V
// init), and runs a Program as that service until SIGTERM or SIGINT.
//
// Everything the manager touches on the machine goes through System, so tests
// can point it at a temporary root and a recording command runner.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace tolvane::service {

// What the service is called. Any names are accepted for running the
// service. Every action refuses a name that is empty, ".", "..", begins with
// '-' or '.', or holds characters other than letters, digits and "._-:" (it
// names files and is a command argument). Install also refuses control
// characters in display name and description (they are written into unit
// files and scripts).
struct Settings {
  std::string name;
  std::string displayName;
  std::string description;
};

// The program the service runs. Start must return promptly (launch work on
// tasks of its own); Stop is called on the thread that called Run.
class Program {
 public:
  virtual ~Program();
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

// The service's own logger: standard error when interactive, else syslog.
// Safe to use from any thread.
class Logger {
 public:
  virtual ~Logger();
  virtual Status Info(std::string_view message) = 0;
  virtual Status Error(std::string_view message) = 0;
};

// The machine as the service manager sees it.
//
// `root` prefixes every absolute path the manager reads, writes, links or
// connects to (unit files, init scripts, /proc, /run, syslog sockets), so
// "/etc/systemd/system/x.service" is root + that path. Commands are never
// re-rooted: `run` receives the argument list as it would run on the machine,
// and messages name paths as they are on the machine (without the root).
struct System {
  // Runs argv[0] (looked up on PATH when it has no '/') with the arguments,
  // never through a shell. Gives standard output and error together; an exit
  // status other than 0 is an error that carries that output.
  using Runner = std::function<Result<std::string>(const std::vector<std::string>& argv)>;

  std::string root;
  // Directories searched for programs during detection (colon-separated).
  std::string searchPath;
  Runner run;
  // The absolute path of the running executable, links resolved.
  std::function<Result<std::string>()> executablePath;
  // The parent process's pid; its command name is read from /proc below root.
  std::function<int()> parentPid;
  // Where the interactive logger writes its lines.
  int consoleFd = 2;

  // The real machine: empty root, PATH (or a standard list when unset),
  // fork-and-exec runner, /proc/self/exe, getppid().
  static System Default();

  std::string path(std::string_view absolute) const;
  bool exists(std::string_view absolute) const;
  Result<std::string> readFile(std::string_view absolute) const;
  // The command name in /proc/<pid>/comm without its line feed, or empty.
  std::string processName(int pid) const;
};

// The default runner on its own, for callers that build a System by hand.
Result<std::string> runCommand(const std::vector<std::string>& argv);

enum class InitKind { Systemd, Upstart, OpenRC, SystemV };

std::string_view initKindName(InitKind kind);

// Looks for systemd, Upstart, OpenRC and System V in that order; the first
// whose signs are present wins, System V always matches.
InitKind detectInitSystem(const System& sys);

// True when the process counts as interactive: it runs in a container
// (/proc/1/cgroup mentions docker or lxc) or its parent is neither pid 1 nor
// a process named "systemd".
bool isInteractive(const System& sys);

// Blocks SIGTERM and SIGINT in the calling thread. Call it first thing in
// main, before any thread exists: threads inherit the mask, and Service::Run
// can only wait for the signals reliably when no thread leaves them unblocked
// (such a thread would take the default action and end the process).
void blockStopSignals();

// The systemd unit that install writes for the service run by the executable
// at the absolute path `executable`. The package's unit is made from it too.
// Fails on a path that systemd could not read back.
Result<std::string> systemdUnit(const Settings& settings, std::string_view executable);

class InitSystem;

// Not thread-safe: one thread drives a Service.
class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A stderr logger when interactive, else a syslog logger tagged with the
  // service name; that one fails when no syslog socket can be reached.
  Result<std::shared_ptr<Logger>> logger();

  // Performs "start", "stop", "restart", "install" or "uninstall" (exact,
  // case-sensitive). Every failure reads "Failed to <word> <display name>:
  // <cause>"; for another word the cause is "Unknown action <word>".
  Status Control(std::string_view action);

  // Calls Start, waits for SIGTERM or SIGINT, calls Stop. Returns Start's
  // error at once (without waiting), else Stop's. Blocks the two signals in
  // the calling thread; see blockStopSignals.
  Status Run();

  Status Install();
  Status Uninstall();
  Status StartService();
  Status StopService();
  Status Restart();

  // The init system, detected on first use and kept.
  InitKind initKind();
  const Settings& settings() const { return settings_; }

 private:
  friend Result<std::unique_ptr<Service>> New(Program& program, Settings settings, System sys);
  Service(Program& program, Settings settings, System sys);
  InitSystem& init();

  Program& program_;
  Settings settings_;
  System sys_;
  std::unique_ptr<InitSystem> init_;
  InitKind kind_ = InitKind::SystemV;
};

using ServicePtr = std::unique_ptr<Service>;

// Fails when the settings cannot name a service (see Settings).
Result<std::unique_ptr<Service>> New(Program& program, Settings settings,
                                     System sys = System::Default());

}  // namespace tolvane::service
