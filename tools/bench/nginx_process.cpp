#include "nginx_process.h"

#include "agent_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

namespace fs = std::filesystem;

std::string nginxConfig(std::uint16_t listenPort, std::uint16_t terminalPort, const fs::path& dir,
                        bool asRoot) {
  std::string d = dir.string();
  std::ostringstream c;
  // As root nginx would switch its worker to "nobody", which cannot be
  // assumed to reach the files here; as anyone else it keeps its user.
  if (asRoot) c << "user root root;\n";
  c << "worker_processes 1;\n"
       "daemon off;\n"
       "pid " << d << "/nginx.pid;\n"
       "error_log " << d << "/error.log warn;\n"
       "events { worker_connections 1024; }\n"
       "http {\n"
       "  access_log " << d << "/access.log;\n"
       "  client_body_temp_path " << d << "/client_body;\n"
       "  proxy_temp_path " << d << "/proxy;\n"
       "  fastcgi_temp_path " << d << "/fastcgi;\n"
       "  uwsgi_temp_path " << d << "/uwsgi;\n"
       "  scgi_temp_path " << d << "/scgi;\n"
       "  client_max_body_size 64m;\n"
       "  client_body_buffer_size 2m;\n"
       "  keepalive_requests 1000000;\n"
       // The bench keeps its connections for the whole run, and they sit idle
       // while the other rows are measured: longer than nginx's 75 s default.
       "  keepalive_timeout 1h;\n"
       "  upstream terminal {\n"
       "    server 127.0.0.1:" << terminalPort << ";\n"
       "    keepalive 64;\n"
       "    keepalive_requests 1000000;\n"
       "  }\n"
       "  server {\n"
       "    listen 127.0.0.1:" << listenPort << ";\n"
       "    location / {\n"
       "      proxy_pass http://terminal;\n"
       "      proxy_http_version 1.1;\n"
       "      proxy_set_header Connection \"\";\n"
       "      proxy_buffering off;\n"
       "    }\n"
       "  }\n"
       "}\n";
  return c.str();
}

NginxProcess::~NginxProcess() { stop(); }

std::string NginxProcess::start(const fs::path& exe, const fs::path& workdir, std::uint16_t terminalPort,
                                std::chrono::milliseconds timeout) {
  dir = workdir;
  if (access(exe.c_str(), X_OK) != 0) return "no nginx at " + exe.string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  listenPort = freeLoopbackPort();
  if (listenPort == 0) return "no free loopback port for nginx";
  fs::path conf = dir / "nginx.conf";
  {
    std::ofstream out(conf);
    out << nginxConfig(listenPort, terminalPort, dir, geteuid() == 0);
    if (!out) return "cannot write " + conf.string();
  }
  // -e: the error log from the start, before the configuration is read
  // (the built-in one is under /var/log).
  std::string error;
  pid_t pid = spawnChild({exe.string(), "-p", dir.string() + "/", "-c", conf.string(), "-e",
                          (dir / "error.log").string()},
                         dir / "nginx.out", dir, &error);
  if (pid < 0) return error;
  masterPid = pid;
  reaped = false;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (!running()) {
      return "nginx ended at its start:\n" + fileTail(dir / "nginx.out") + fileTail(dir / "error.log");
    }
    if (workerPid <= 0) workerPid = childOf(masterPid);
    if (workerPid > 0 && acceptsOnLoopback(listenPort)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return "nginx did not start within " + std::to_string(timeout.count()) + " ms:\n" +
         fileTail(dir / "error.log");
}

bool NginxProcess::running() {
  if (masterPid <= 0 || reaped) return false;
  int status = 0;
  // With WNOHANG, `waitpid` returns 0 while the master lives. Once the status is collected the
  // system may reuse the pid, so `reaped` keeps it from being waited for or signalled again.
  if (waitpid(masterPid, &status, WNOHANG) == masterPid) reaped = true;
  return !reaped;
}

// Does nothing if nginx was not started or has already ended, so the destructor can call it after
// an explicit stop.
void NginxProcess::stop() {
  if (!running()) return;
  // SIGQUIT: nginx's graceful stop; the worker ends with the master.
  kill(masterPid, SIGQUIT);
  // Up to 300 waits of 10 ms, about 3 s, for open requests to finish.
  for (int i = 0; i < 300 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (running()) {
    kill(masterPid, SIGKILL);
    // A killed master can't pass the signal on, so the worker has to be killed separately or it
    // would live on and hold the port.
    if (workerPid > 0) kill(workerPid, SIGKILL);
    int status = 0;
    waitpid(masterPid, &status, 0);
    reaped = true;
  }
}

}  // namespace bench
