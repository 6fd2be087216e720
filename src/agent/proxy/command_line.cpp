/*
 * Turns the program's arguments into options and resolves file names against a directory. The
 * parser walks the arguments once, left to right, so a repeated option keeps its last value, and
 * an error or a help request ends the walk at once. The path helpers are independent of it:
 * callers take the parent of the executable's path as the base for relative names.
 */
#include "agent/proxy/command_line.h"

#include <filesystem>

namespace tolvane {
namespace {

// Matches these exact spellings only, so "yes" or "tRUE" is refused; on false, *out is left
// untouched.
bool parseBool(const std::string& v, bool* out) {
  static const char* const trues[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const falses[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : trues)
    if (v == t) return *out = true, true;
  for (const char* f : falses)
    if (v == f) return *out = false, true;
  return false;
}

}  // namespace

std::string usageText() {
  return "Usage of tolvane:\n"
         "  -check\n"
         "    \tCheck the configuration and the connections to the portal and the POS terminal, "
         "print a report and exit (0: ready, 1: not ready); writes nothing\n"
         "  -config string\n"
         "    \tPath to configuration file (default \"config.ini\")\n"
         "  -service string\n"
         "    \tService action: install, uninstall, start, stop, restart\n"
         "  -version\n"
         "    \tShow version information\n";
}

ParseOutcome parseCommandLine(const std::vector<std::string>& args) {
  ParseOutcome out;
  auto error = [&](std::string message) {
    out.kind = ParseOutcome::Kind::Error;
    out.error = std::move(message);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    // Catches "---x" and "-=x", where no option name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits: "-config=a=b" gives the name "config" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "version" || name == "check") {
      // A bare flag means true. A value needs '=': in "-check false" the flag is on and "false"
      // ends the parsing.
      bool on = true;
      if (hasValue && !parseBool(value, &on))
        return error("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      (name == "version" ? out.options.version : out.options.check) = on;
    } else if (name == "config" || name == "service") {
      if (!hasValue) {
        if (i + 1 >= args.size()) return error("flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like: "-config -check" makes "-check" the
        // path.
        value = args[++i];
      }
      (name == "config" ? out.options.config : out.options.service) = value;
    } else if (name == "h" || name == "help") {
      out.kind = ParseOutcome::Kind::Help;
      return out;
    } else {
      return error("flag provided but not defined: -" + name);
    }
  }
  return out;
}

Result<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("readlink /proc/self/exe: " + ec.message());
  return p.string();
}

std::string resolveAgainst(const std::string& dir, const std::string& value) {
  if (!value.empty() && value[0] == '/') return value;
  // With dir "/opt/t/bin", "../agent.ini" becomes "/opt/t/agent.ini".
  std::string joined = (std::filesystem::path(dir) / value).lexically_normal().string();
  // lexically_normal keeps a trailing separator ("dir/" for an empty value).
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

}  // namespace tolvane
