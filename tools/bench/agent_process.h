// The agent under test as a child process, and what /proc tells about it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// One reading of /proc/<pid>/stat and /proc/<pid>/status.
struct ProcSample {
  bool ok = false;
  std::uint64_t cpuTicks = 0;  // utime + stime of all the process's threads
  std::uint64_t rssKiB = 0;    // VmRSS
  std::uint64_t peakRssKiB = 0;  // VmHWM
  std::uint64_t threads = 0;
};

ProcSample sampleProcess(pid_t pid);

// Starts argv[0] with argv, standard input from /dev/null and standard output
// and error in `outFile`, in `workdir`. The child is killed if the bench
// dies. Returns its pid, or -1 with the reason in *error.
pid_t spawnChild(const std::vector<std::string>& argv, const std::filesystem::path& outFile,
                 const std::filesystem::path& workdir, std::string* error);
// Resets the process's peak RSS (VmHWM) to its current RSS, so that the next
// reading is the peak since now. False when the kernel refuses.
bool resetPeakRss(pid_t pid);
double ticksToMicroseconds(std::uint64_t ticks);

// For the reference proxies the bench starts: a loopback port nobody listens
// on right now (a proxy binds it a moment later; another process taking it in
// between makes the start fail, not mislead), whether something accepts
// connections on a loopback port, the first child of a process found in
// /proc (-1 if none), and the last 2,000 bytes of a file.
std::uint16_t freeLoopbackPort();
bool acceptsOnLoopback(std::uint16_t port);
pid_t childOf(pid_t parent);
std::string fileTail(const std::filesystem::path& path);

// The agent's config.ini for a bench run: the portal on 127.0.0.1, no agent
// ID (it registers), every file in `dir`, logging to a file there.
std::string agentConfig(std::uint16_t portalPort, const std::filesystem::path& dir);

// Starts `exe -config <dir>/config.ini` with its working directory `dir` and
// its standard output and error in <dir>/agent.out. The child is killed if
// the bench dies. Never throws.
class AgentProcess {
 public:
  AgentProcess() = default;
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess();  // kills a child still running

  // Error text, empty on success.
  std::string start(const std::filesystem::path& exe, const std::filesystem::path& dir);
  pid_t pid() const { return childPid; }
  // Whether it is still running; reaps it and keeps its status otherwise.
  bool running();
  // SIGTERM, then SIGKILL when it has not ended within `grace`. Returns a
  // text describing how it ended ("exit 0", "killed after 5 s", ...).
  std::string stop(std::chrono::milliseconds grace);
  std::string exitText() const;
  // The last lines of its log file and its captured output, for a report.
  std::string tail(std::size_t lines) const;

 private:
  pid_t childPid = -1;
  bool reaped = false;
  int status = 0;
  std::filesystem::path dir;
};

}  // namespace bench
