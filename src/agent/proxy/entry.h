#pragma once

namespace tolvane {

// The executable's entry: command line, configuration, logging, then one
// service action or the service run. Returns the process's exit status.
int agentMain(int argc, char** argv);

}  // namespace tolvane
