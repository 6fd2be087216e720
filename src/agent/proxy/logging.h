#pragma once

#include "agent/config/config.h"
#include "platform/core/result.h"

namespace tolvane {

// Points the process-wide log at its configured destination. With a log file
// the file is opened (created if missing, mode 0640 less the umask) and stays
// open for the life of the
// process; with the console on, lines go to standard output instead, and the
// file stays empty. Called once, before any other thread exists.
Status setupLogging(const Config& config);

}  // namespace tolvane
