/*
 * Gives the service manager its access to the real machine: running commands, reading files below
 * a root, and blocking the stop signals. Default() fills a System with the real providers, among
 * them runCommand, which spawns a program, collects its output through a pipe and turns its exit
 * into a Result. The file helpers all go through path(), so a changed root redirects them
 * together, while commands are unaffected by it.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/core/format.h"
#include "platform/service/service.h"

extern char** environ;

namespace tolvane::service {

namespace {

constexpr const char* kStandardPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// For messages only: nothing is quoted, so the result cannot be split back into arguments
// reliably.
std::string joinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string trimTrailingSpace(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
    s.pop_back();
  }
  return s;
}

// Owns the spawn attributes and file actions so every exit path frees them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<std::string> runCommand(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail("no command to run");
  const std::string shown = joinArgs(argv);

  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of spawned programs; the dup2 copies on 1
  // and 2 do not carry the flag and survive.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return fail(Sprintf("%s: cannot create pipe: %s", shown, std::strerror(errno)));
  }

  SpawnSetup setup;
  // The child gets /dev/null as input and the pipe as both outputs; its
  // signal mask is cleared, since the caller may have blocked the stop
  // signals for Service::Run and the command must stay stoppable.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 2);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so these are put back to their default action for
  // the command.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // The mask and the default set take effect only when their flags are set.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from argv, which outlives the spawn; the cast only satisfies the C
  // signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  // Our copy of the write end must go before reading starts: while it is open, read would never
  // report end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return fail(Sprintf("%s: %s", shown, std::strerror(rc)));
  }

  std::string output;
  char buf[4096];
  // Drain the output before waiting: a command that fills the pipe blocks until someone reads, so
  // waiting first could hang both sides.
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Sprintf("%s: wait failed: %s", shown, std::strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  std::string why;
  if (WIFEXITED(status)) {
    why = Sprintf("exit status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    why = Sprintf("killed by signal %d", WTERMSIG(status));
  } else {
    why = "ended abnormally";
  }
  // Trimmed for the message only; success returns the output untouched. With status 5 and output
  // "no unit\n", "systemctl start x" gives "systemctl start x: exit status 5: no unit".
  output = trimTrailingSpace(std::move(output));
  if (output.empty()) return fail(Sprintf("%s: %s", shown, why));
  return fail(Sprintf("%s: %s: %s", shown, why, output));
}

System System::Default() {
  System sys;
  const char* pathEnv = std::getenv("PATH");
  sys.searchPath = (pathEnv && *pathEnv) ? pathEnv : kStandardPath;
  sys.run = runCommand;
  sys.executablePath = []() -> Result<std::string> {
    std::vector<char> buf(256);
    for (;;) {
      const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
      if (n < 0) return fail(Sprintf("readlink /proc/self/exe: %s", std::strerror(errno)));
      // readlink cuts a long path silently and adds no terminator, so a full buffer may hold only
      // part of it: 256 bytes in a buffer of 256 means another try with 512.
      if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
      buf.resize(buf.size() * 2);
    }
  };
  sys.parentPid = [] { return static_cast<int>(getppid()); };
  return sys;
}

// Plain joining, so the argument must begin with '/': root "/tmp/r" and "/proc/1/comm" give
// "/tmp/r/proc/1/comm".
std::string System::path(std::string_view absolute) const {
  std::string out = root;
  out += absolute;
  return out;
}

// lstat does not follow a final link, so a link whose target is missing still counts as existing.
bool System::exists(std::string_view absolute) const {
  struct stat st {};
  return lstat(path(absolute).c_str(), &st) == 0;
}

Result<std::string> System::readFile(std::string_view absolute) const {
  std::ifstream in(path(absolute), std::ios::binary);
  if (!in) return fail(Sprintf("cannot read %s", absolute));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(Sprintf("cannot read %s", absolute));
  return ss.str();
}

// A process that cannot be read gives an empty name, which isInteractive treats as a parent other
// than systemd.
std::string System::processName(int pid) const {
  auto text = readFile(Sprintf("/proc/%d/comm", pid));
  if (!text) return {};
  return trimTrailingSpace(std::move(*text));
}

void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // SIG_BLOCK adds to the current mask, so repeated calls do no harm. A blocked signal stays
  // pending, so a stop that arrives during Program::Start is still there for sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace tolvane::service
