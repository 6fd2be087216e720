/*
 * Sends the process-wide log to the configured file, to standard output, or leaves it as it was
 * when neither is set.
 */
#include "agent/proxy/logging.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/core/log.h"

namespace tolvane {

Status setupLogging(const Config& config) {
  if (!config.LogFile.empty()) {
    // Not world-readable: the lines carry request details of the shop.
    int fd = ::open(config.LogFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0)
      return fail(Sprintf("failed to open log file: open %s: %s", config.LogFile,
                          std::strerror(errno)));
    log::setOutput(fd);
    log::setFlags(log::kDate | log::kTime | log::kSource);
  }
  // Must follow the file branch, so that the console wins when both are set.
  if (config.LogToConsole) log::setOutput(1);
  return ok();
}

}  // namespace tolvane
