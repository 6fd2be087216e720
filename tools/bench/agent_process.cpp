/*
 * Runs a child process for the bench and reads what Linux shows of it under /proc. spawnChild
 * forks and execs; AgentProcess keeps the pid, and its running and stop reap the child and store
 * the wait status that exitText puts into words. The reaped flag ties them together: once it is
 * set the kernel may give the pid to another process, so no signal or wait follows. The CPU ticks
 * from sampleProcess are running totals, so a caller takes a reading before and after a load and
 * subtracts.
 */
#include "agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

namespace {

// An unreadable file gives an empty string, which is how sampleProcess notices a process that is
// gone.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The key counts only at the start of a line. strtoull skips the blanks after it and stops at the
// unit, so "VmRSS:   5120 kB" gives 5120; a missing key gives 0.
std::uint64_t statusField(const std::string& status, std::string_view key) {
  std::size_t at = 0;
  while ((at = status.find(key, at)) != std::string::npos) {
    if (at == 0 || status[at - 1] == '\n') {
      return std::strtoull(status.c_str() + at + key.size(), nullptr, 10);
    }
    at += key.size();
  }
  return 0;
}

// The loop makes one search more than `lines`, because the first finds the newline that ends the
// text. For "a\nb\nc\n" and 1 line it finds index 5, then 3, and returns "c\n".
std::string lastLines(const std::string& text, std::size_t lines) {
  std::size_t at = text.size();
  for (std::size_t n = 0; n <= lines && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

}  // namespace

// A child that has ended but is not reaped still has its stat file, so `ok` does not prove that it
// is running.
ProcSample sampleProcess(pid_t pid) {
  ProcSample s;
  fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::string stat = readFile(proc / "stat");
  std::string status = readFile(proc / "status");
  // The command name (field 2) may hold blanks and parentheses; the fields
  // after its last ')' start with the state (field 3).
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || status.empty()) return s;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f && fields.size() < 13;) fields.push_back(f);
  if (fields.size() < 13) return s;
  // fields[0] is field 3 (state); utime and stime are fields 14 and 15.
  s.cpuTicks = std::strtoull(fields[11].c_str(), nullptr, 10) + std::strtoull(fields[12].c_str(), nullptr, 10);
  s.rssKiB = statusField(status, "VmRSS:");
  s.peakRssKiB = statusField(status, "VmHWM:");
  s.threads = statusField(status, "Threads:");
  s.ok = true;
  return s;
}

bool resetPeakRss(pid_t pid) {
  std::ofstream out(fs::path("/proc") / std::to_string(pid) / "clear_refs");
  out << "5";
  // The stream buffers the write, so a refusal by the kernel shows only after the flush.
  out.flush();
  return bool(out);
}

// At 100 ticks per second one tick is 10,000 µs, so CPU figures from short loads are coarse.
double ticksToMicroseconds(std::uint64_t ticks) {
  static const long perSecond = sysconf(_SC_CLK_TCK);
  return double(ticks) * 1e6 / double(perSecond > 0 ? perSecond : 100);
}

std::string agentConfig(std::uint16_t portalPort, const fs::path& dir) {
  std::string port = std::to_string(portalPort);
  return "[Portal]\n"
         "URL                = ws://127.0.0.1:" + port + "/ws\n"
         "APIURL             = http://127.0.0.1:" + port + "\n"
         "AgentID            =\n"
         "HeartbeatInterval  = 30\n"
         "ConnectionTimeout  = 10\n"
         "StatusPollInterval = 1\n"
         "\n"
         "[POS]\n"
         "BaseURL     =\n"
         "BearerToken =\n"
         "PinCode     =\n"
         "Timeout     = 30\n"
         "\n"
         "[Queue]\n"
         "MaxSize  = 1000\n"
         "FilePath = " + (dir / "queue.jsonl").string() + "\n"
         "\n"
         "[Logging]\n"
         "Level    = INFO\n"
         "File     = " + (dir / "tolvane.log").string() + "\n"
         "Console  = false\n"
         "DebugPOS = false\n";
}

AgentProcess::~AgentProcess() {
  if (childPid > 0 && !reaped) {
    kill(childPid, SIGKILL);
    waitpid(childPid, &status, 0);
  }
}

pid_t spawnChild(const std::vector<std::string>& args, const fs::path& outFile, const fs::path& workdir,
                 std::string* error) {
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  // Strings and the pointer array are built before the fork because the child must not allocate:
  // another thread may have held the heap's lock at the fork.
  std::string outPath = outFile.string();
  std::string dirPath = workdir.string();
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (getppid() != parent) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || chdir(dirPath.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execv(argv[0], const_cast<char* const*>(argv.data()));
    // A failed exec reaches the parent only as exit status 127, since spawnChild has already
    // returned a pid. _exit leaves the stdio buffers copied from the parent unflushed.
    _exit(127);
  }
  return pid;
}

std::string AgentProcess::start(const fs::path& exe, const fs::path& workdir) {
  dir = workdir;
  std::string error;
  pid_t pid = spawnChild({exe.string(), "-config", (workdir / "config.ini").string()},
                         workdir / "agent.out", workdir, &error);
  if (pid < 0) return error;
  childPid = pid;
  reaped = false;
  return {};
}

bool AgentProcess::running() {
  if (childPid <= 0 || reaped) return false;
  pid_t r = waitpid(childPid, &status, WNOHANG);
  if (r == childPid) reaped = true;
  return !reaped;
}

std::string AgentProcess::stop(std::chrono::milliseconds grace) {
  // Also reaps a child that ended on its own, which then gets no signal.
  if (!running()) return exitText();
  kill(childPid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return exitText();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(childPid, SIGKILL);
  waitpid(childPid, &status, 0);
  reaped = true;
  // runOnce in bench_main.cpp looks for the word "killed" in this text.
  return "did not end within " + std::to_string(grace.count()) + " ms of SIGTERM; killed";
}

std::string AgentProcess::exitText() const {
  // Does not ask the kernel: the answer is as fresh as the last call of running or stop.
  if (!reaped) return "running";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "ended";
}

std::string AgentProcess::tail(std::size_t lines) const {
  return "--- " + (dir / "tolvane.log").string() + " (end)\n" +
         lastLines(readFile(dir / "tolvane.log"), lines) + "--- " + (dir / "agent.out").string() +
         " (end)\n" + lastLines(readFile(dir / "agent.out"), lines);
}

std::uint16_t freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  // The port in the address is 0, so the kernel picks a free one and getsockname reads it back. 0
  // is returned on failure.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool acceptsOnLoopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The first child of `parent` found in /proc.
pid_t childOf(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t close = stat.rfind(')');
    // A process may end between the listing and the read; its stat text is then empty and it is
    // passed over.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

std::string fileTail(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Cuts by bytes, so the result may begin in the middle of a line: 5,000 bytes are returned from
  // offset 3,000.
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text;
}

}  // namespace bench
