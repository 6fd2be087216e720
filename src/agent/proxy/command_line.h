#pragma once
// The executable's options, parsed the way shop IT people know from
// other daemons: one or two leading dashes, "-name=value" or "-name value",
// parsing stops at the first argument that is not an option (or after "--").

#include <string>
#include <vector>

#include "platform/core/result.h"

namespace tolvane {

struct CommandLine {
  std::string config = "config.ini";
  std::string service;
  bool version = false;
  // Check the configuration and the connections, print a report and end.
  bool check = false;
};

struct ParseOutcome {
  enum class Kind { Ok, Help, Error } kind = Kind::Ok;
  CommandLine options;
  std::string error;  // for Kind::Error: what is wrong, without the usage text
};

ParseOutcome parseCommandLine(const std::vector<std::string>& args);

// The usage text: the options in alphabetical order with their kind of
// value, help text and default.
std::string usageText();

// The running executable's absolute path, links resolved (/proc/self/exe).
Result<std::string> executablePath();

// Lexically normalised absolute path: "config.ini" and "../agent.ini" are
// taken against dir; an absolute value is returned unchanged.
std::string resolveAgainst(const std::string& dir, const std::string& value);

}  // namespace tolvane
