#include "haproxy_process.h"

#include "agent_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

namespace fs = std::filesystem;

std::string haproxyConfig(std::uint16_t listenPort, std::uint16_t terminalPort) {
  std::ostringstream c;
  c << "global\n"
       "  nbthread 1\n"
       "  maxconn 4096\n"
       "  log stdout format raw local0 info\n"
       "defaults\n"
       "  mode http\n"
       "  log global\n"
       "  option httplog\n"
       "  option http-keep-alive\n"
       "  http-reuse always\n"
       "  timeout connect 5s\n"
       "  timeout client 1h\n"
       "  timeout server 120s\n"
       "  timeout http-keep-alive 1h\n"
       "frontend bench\n"
       "  bind 127.0.0.1:" << listenPort << "\n"
       "  default_backend terminal\n"
       "backend terminal\n"
       "  server terminal 127.0.0.1:" << terminalPort << "\n";
  return c.str();
}

HaproxyProcess::~HaproxyProcess() { stop(); }

std::string HaproxyProcess::start(const fs::path& exe, const fs::path& workdir,
                                  std::uint16_t terminalPort, std::chrono::milliseconds timeout) {
  dir = workdir;
  if (access(exe.c_str(), X_OK) != 0) return "no haproxy at " + exe.string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  listenPort = freeLoopbackPort();
  if (listenPort == 0) return "no free loopback port for haproxy";
  fs::path conf = dir / "haproxy.cfg";
  {
    std::ofstream out(conf);
    out << haproxyConfig(listenPort, terminalPort);
    if (!out) return "cannot write " + conf.string();
  }
  // -db: in the foreground, one process, no master.
  std::string error;
  pid_t child = spawnChild({exe.string(), "-db", "-f", conf.string()}, dir / "haproxy.out", dir,
                           &error);
  if (child < 0) return error;
  pid = child;
  reaped = false;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (!running()) return "haproxy ended at its start:\n" + fileTail(dir / "haproxy.out");
    if (acceptsOnLoopback(listenPort)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return "haproxy did not start within " + std::to_string(timeout.count()) + " ms:\n" +
         fileTail(dir / "haproxy.out");
}

bool HaproxyProcess::running() {
  if (pid <= 0 || reaped) return false;
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) reaped = true;
  return !reaped;
}

void HaproxyProcess::stop() {
  if (!running()) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 300 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (running()) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    reaped = true;
  }
}

}  // namespace bench
