#include "agent/proxy/logging.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/core/files.h"
#include "platform/core/log.h"

namespace tolvane {

Status setupLogging(const Config& config) {
  if (!config.LogFile.empty()) {
    // Run as root on a configuration that another user could have written
    // (the service's own, which its user owns), the log file is that user's
    // choice of a file for root to create and write: it is left closed, and
    // the lines go to the console.
    const auto owner =
        config.configPath.empty() ? std::nullopt : files::ownerOf(config.configPath);
    if (files::runningAsRoot() && owner && *owner != 0) {
      TLOG("WARNING: Log file %s not opened: running as root on %s, which root does not own",
           config.LogFile, config.configPath);
    } else {
      // Not world-readable: the lines carry request details of the shop.
      int fd = files::openGuarded(config.LogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
      if (fd < 0)
        return fail(Sprintf("failed to open log file: open %s: %s", config.LogFile,
                            std::strerror(errno)));
      log::setOutput(fd);
      log::setFlags(log::kDate | log::kTime | log::kSource);
    }
  }
  if (config.LogToConsole) log::setOutput(1);
  return ok();
}

}  // namespace tolvane
