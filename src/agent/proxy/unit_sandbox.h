#pragma once
// What the installed systemd unit of the service lets it write, for -check:
// run by the operator, outside the sandbox, a path the operator can write
// may still be read-only to the service (ProtectSystem= with
// ReadWritePaths=), which then keeps its answers in memory only or does not
// start at all.

#include <optional>
#include <string>
#include <vector>

namespace tolvane {

struct UnitSandbox {
  // The unit file found (as named on the machine, without the root).
  std::string unitPath;
  // ProtectSystem= as the unit and its drop-ins leave it: "strict", "full",
  // "yes", or empty when the file system is not made read-only.
  std::string protectSystem;
  // ReadWritePaths= entries in force, without their "-" or "+" prefixes.
  std::vector<std::string> readWritePaths;
};

// Reads <name>.service and its drop-ins (<name>.service.d/*.conf) where
// systemd looks for system units (/etc/systemd/system, /run/systemd/system,
// /usr/local/lib/systemd/system, /usr/lib/systemd/system,
// /lib/systemd/system), each below root (empty: this machine). nullopt when
// no such unit is installed.
std::optional<UnitSandbox> ReadUnitSandbox(const std::string& root, const std::string& serviceName);

// Why the service could not create or replace files in the directory of
// the absolute path `file` under that sandbox, or nullopt when it could.
// Paths are compared with their links resolved below root.
std::optional<std::string> OutsideSandbox(const UnitSandbox& sandbox, const std::string& root,
                                          const std::string& file);

}  // namespace tolvane
