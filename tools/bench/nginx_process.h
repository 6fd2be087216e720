// nginx as a reference proxy: Debian's nginx started by the bench on a
// loopback port in front of the bench terminal, so the agent's cost per
// request can be set beside that of a well-engineered C proxy on the same
// machine and the same load.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace bench {

// The configuration nginx runs with: one worker, HTTP/1.1 with keep-alive to
// the terminal, no response buffering, request bodies kept in memory, and
// one access-log line per request to a file in `dir` (as the agent logs each
// request). Every file nginx writes is in `dir`.
std::string nginxConfig(std::uint16_t listenPort, std::uint16_t terminalPort,
                        const std::filesystem::path& dir, bool asRoot);

class NginxProcess {
 public:
  NginxProcess() = default;
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;
  ~NginxProcess();  // stops it

  // Starts `exe` in the foreground with a generated configuration in `dir`,
  // waits until it accepts connections on 127.0.0.1 and finds its worker.
  // Error text, empty on success.
  std::string start(const std::filesystem::path& exe, const std::filesystem::path& dir,
                    std::uint16_t terminalPort, std::chrono::milliseconds timeout);
  std::uint16_t port() const { return listenPort; }
  // The worker process, whose CPU is the proxy's cost.
  pid_t worker() const { return workerPid; }
  bool running();
  void stop();

 private:
  pid_t masterPid = -1;
  pid_t workerPid = -1;
  std::uint16_t listenPort = 0;
  bool reaped = false;
  std::filesystem::path dir;
};

}  // namespace bench
