// tolvane_unit EXECUTABLE TEMPLATE SANDBOX OUTPUT
//
// Writes the systemd unit that the Debian package ships: the unit that
// "tolvane -service install" writes for EXECUTABLE, named and described as
// the configuration TEMPLATE says, with the [Service] settings of SANDBOX
// added to its [Service] section and SANDBOX's leading comment at its top.
// Made at build time from the agent's own text, so the two cannot drift.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ini/ini.h"
#include "platform/service/service.h"

namespace {

bool readText(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

int failWith(const std::string& why) {
  std::fprintf(stderr, "tolvane_unit: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return failWith("usage: tolvane_unit EXECUTABLE TEMPLATE SANDBOX OUTPUT");
  std::string templateText, sandbox;
  if (!readText(argv[2], templateText)) return failWith(std::string("cannot read ") + argv[2]);
  if (!readText(argv[3], sandbox)) return failWith(std::string("cannot read ") + argv[3]);

  auto doc = tolvane::ini::parse(templateText);
  if (!doc) return failWith(std::string(argv[2]) + ": " + doc.error().message);
  const std::string name = tolvane::ini::text(*doc, "Service", "Name");
  const std::string description = tolvane::ini::text(*doc, "Service", "Description");
  if (name.empty() || description.empty())
    return failWith(std::string(argv[2]) + " names no [Service] Name and Description");
  auto unit = tolvane::service::systemdUnit({name, name, description}, argv[1]);
  if (!unit) return failWith(unit.error().message);

  const std::string marker = "[Service]\n";
  const auto section = sandbox.find(marker);
  if (section == std::string::npos || (section != 0 && sandbox[section - 1] != '\n'))
    return failWith(std::string(argv[3]) + " has no [Service] section");
  const std::string header = sandbox.substr(0, section);
  std::string settings = sandbox.substr(section + marker.size());
  if (settings.find("\n[") != std::string::npos || settings.starts_with("["))
    return failWith(std::string(argv[3]) + " has a section besides [Service]");
  while (!settings.empty() && settings.front() == '\n') settings.erase(0, 1);
  while (settings.ends_with("\n\n")) settings.pop_back();
  if (!settings.empty() && !settings.ends_with("\n")) settings += '\n';

  // The agent's unit ends its [Service] section with a blank line before
  // [Install]: the sandbox goes there, after a blank line of its own.
  const std::string install = "\n[Install]\n";
  const auto at = unit->find(install);
  if (at == std::string::npos) return failWith("the agent's unit has no [Install] section");
  std::string out = header + unit->substr(0, at) + "\n" + settings + unit->substr(at);

  std::ofstream file(argv[4], std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  if (!file) return failWith(std::string("cannot write ") + argv[4]);
  return 0;
}
