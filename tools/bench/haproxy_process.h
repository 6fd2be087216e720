// HAProxy as a second reference proxy, beside nginx: Debian's haproxy started
// by the bench on a loopback port in front of the bench terminal, measured
// on the same machine and the same load as the agent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace bench {

// The configuration HAProxy runs with: one process with one thread, HTTP
// keep-alive on both sides with idle connections to the terminal reused by
// any request, and one log line per request on its standard output (a file
// in the bench's directory), as the agent logs each request.
std::string haproxyConfig(std::uint16_t listenPort, std::uint16_t terminalPort);

class HaproxyProcess {
 public:
  HaproxyProcess() = default;
  HaproxyProcess(const HaproxyProcess&) = delete;
  HaproxyProcess& operator=(const HaproxyProcess&) = delete;
  ~HaproxyProcess();  // stops it

  // Starts `exe` in the foreground with a generated configuration in `dir`
  // and waits until it accepts connections on 127.0.0.1. Error text, empty
  // on success.
  std::string start(const std::filesystem::path& exe, const std::filesystem::path& dir,
                    std::uint16_t terminalPort, std::chrono::milliseconds timeout);
  std::uint16_t port() const { return listenPort; }
  // The one process, whose CPU is the proxy's cost.
  pid_t worker() const { return pid; }
  bool running();
  void stop();

 private:
  pid_t pid = -1;
  std::uint16_t listenPort = 0;
  bool reaped = false;
  std::filesystem::path dir;
};

}  // namespace bench
