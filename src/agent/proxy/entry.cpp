#include "agent/proxy/entry.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "agent/config/config.h"
#include "agent/proxy/check.h"
#include "agent/proxy/command_line.h"
#include "agent/proxy/logging.h"
#include "agent/proxy/program.h"
#include "agent/version.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/service/service.h"

namespace tolvane {
namespace {

// Process-wide settings the agent needs whatever it is asked to do.
void prepareProcess() {
  // A peer that closes a socket (portal, terminal) must fail that write with
  // EPIPE, not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  // Every request in flight holds a socket: take all the descriptors the
  // system allows us (best effort; the soft limit is often 1024).
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace

int agentMain(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the
  // service run can wait for the two signals.
  service::blockStopSignals();
  prepareProcess();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = parseCommandLine(args);
  if (parsed.kind == ParseOutcome::Kind::Help) {
    std::fputs(usageText().c_str(), stderr);
    return 0;
  }
  if (parsed.kind == ParseOutcome::Kind::Error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), usageText().c_str());
    return 2;
  }
  const CommandLine& opts = parsed.options;
  if (opts.version) {
    std::printf("Tolvane v%s\n", kVersion);
    return 0;
  }

  auto exe = executablePath();
  if (!exe) TFATAL("Failed to get executable path: %v", exe.error());
  std::string configPath =
      resolveAgainst(std::filesystem::path(*exe).parent_path().string(), opts.config);

  if (opts.check) {
    const int status =
        RunCheck(configPath, std::filesystem::path(*exe).parent_path().string(), stdout);
    std::fflush(stdout);
    log::flush();
    // The check's connections may leave work on the event loop: end here.
    std::_Exit(status);
  }

  std::shared_ptr<Config> config = LoadConfig(configPath);
  config->configPath = configPath;

  if (auto logging = setupLogging(*config); !logging)
    TFATAL("Failed to setup logging: %v", logging.error());

  program prg(config);
  service::Settings settings{config->ServiceName, config->ServiceName, config->ServiceDesc};
  auto svc = service::New(prg, settings);
  if (!svc) TFATAL("Failed to create service: %v", svc.error());

  auto logger = (*svc)->logger();
  if (logger) serviceLogger = *logger;
  if (!logger) TFATAL("Failed to create service logger: %v", logger.error());

  if (!opts.service.empty()) {
    // Root acts on a configuration only when it is root's own: the service
    // name (and so which unit is stopped or written) is otherwise the say of
    // whoever owns the file, such as the service's own user. The package's
    // service is driven with systemctl.
    const auto owner = files::ownerOf(configPath);
    if (files::runningAsRoot() && owner && *owner != 0) {
      TLOG("Service action '%s' failed: Failed to %s %s: the configuration %s is not root's "
           "(owner uid %d); as root, use systemctl for the packaged service",
           opts.service, opts.service, settings.displayName, configPath, *owner);
      return 0;
    }
    if (auto done = (*svc)->Control(opts.service); !done)
      TLOG("Service action '%s' failed: %v", opts.service, done.error());
    else
      TLOG("Service action '%s' completed successfully", opts.service);
    return 0;
  }

  if (auto run = (*svc)->Run(); !run) {
    if (serviceLogger) (void)serviceLogger->Error(run.error().message);
    TFATAL("Service failed: %v", run.error());
  }
  // The agent's threads are not waited for: end here, before any static
  // object is torn down under a thread that is still running.
  std::fflush(stdout);
  log::flush();
  std::_Exit(0);
}

}  // namespace tolvane
