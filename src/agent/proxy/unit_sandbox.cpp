#include "agent/proxy/unit_sandbox.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/core/format.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// In systemd's order of precedence.
constexpr const char* kUnitDirs[] = {"/etc/systemd/system", "/run/systemd/system",
                                     "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
                                     "/lib/systemd/system"};

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

std::optional<std::string> readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The [Service] settings of one unit file or drop-in, applied in order:
// ProtectSystem= takes the last value, ReadWritePaths= adds its entries,
// and an empty assignment resets either.
void applySettings(std::string_view text, UnitSandbox& into) {
  std::string section;
  std::string pending;  // a line continued with a trailing backslash
  std::istringstream lines{std::string(text)};
  for (std::string raw; std::getline(lines, raw);) {
    std::string line = trimmed(raw);
    if (!pending.empty()) {
      line = pending + " " + line;
      pending.clear();
    }
    if (!line.empty() && line.back() == '\\') {
      line.pop_back();
      pending = line;
      continue;
    }
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      section = line;
      continue;
    }
    if (section != "[Service]") continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trimmed(std::string_view(line).substr(0, eq));
    const std::string value = trimmed(std::string_view(line).substr(eq + 1));
    if (key == "ProtectSystem") {
      into.protectSystem = value == "true" || value == "yes" || value == "on" || value == "1"
                               ? "yes"
                           : value == "strict" || value == "full" ? value
                                                                  : "";
    } else if (key == "ReadWritePaths") {
      if (value.empty()) {
        into.readWritePaths.clear();
        continue;
      }
      std::istringstream words(value);
      for (std::string word; words >> word;) {
        while (!word.empty() && (word.front() == '-' || word.front() == '+')) word.erase(0, 1);
        if (!word.empty()) into.readWritePaths.push_back(word);
      }
    }
  }
}

// The path below root with its links resolved, named as on the machine.
fs::path resolved(const std::string& root, const fs::path& path) {
  std::error_code ec;
  if (root.empty()) {
    fs::path p = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : p;
  }
  fs::path p = fs::weakly_canonical(fs::path(root) / path.relative_path(), ec);
  if (ec) return path.lexically_normal();
  const fs::path below = p.lexically_relative(fs::weakly_canonical(root, ec));
  return below.empty() || *below.begin() == ".." ? path.lexically_normal() : "/" / below;
}

// Whether path is dir or lies below it, component by component.
bool within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace

std::optional<UnitSandbox> ReadUnitSandbox(const std::string& root, const std::string& serviceName) {
  const std::string unit = serviceName + ".service";
  UnitSandbox sandbox;
  std::optional<std::string> main;
  for (const char* dir : kUnitDirs) {
    const fs::path file = fs::path(root + dir) / unit;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    main = readText(file);
    if (main) {
      sandbox.unitPath = std::string(dir) + "/" + unit;
      break;
    }
  }
  if (!main) return std::nullopt;
  applySettings(*main, sandbox);

  // Drop-ins in the order of their names; of two with the same name the one
  // in the directory that takes precedence counts.
  std::map<std::string, fs::path> dropIns;
  for (const char* dir : kUnitDirs) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(root + dir) / (unit + ".d"), ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() == ".conf" && !dropIns.contains(name))
        dropIns.emplace(name, entry.path());
    }
  }
  for (const auto& [name, path] : dropIns)
    if (auto text = readText(path)) applySettings(*text, sandbox);
  return sandbox;
}

std::optional<std::string> OutsideSandbox(const UnitSandbox& sandbox, const std::string& root,
                                          const std::string& file) {
  if (sandbox.protectSystem.empty()) return std::nullopt;
  const fs::path dir = resolved(root, fs::path(file).parent_path());
  for (const auto& entry : sandbox.readWritePaths)
    if (within(dir, resolved(root, entry))) return std::nullopt;
  if (sandbox.protectSystem != "strict") {
    std::vector<std::string> protectedDirs = {"/usr", "/boot", "/efi"};
    if (sandbox.protectSystem == "full") protectedDirs.push_back("/etc");
    const bool isProtected = std::any_of(protectedDirs.begin(), protectedDirs.end(),
                                         [&](const std::string& p) { return within(dir, p); });
    if (!isProtected) return std::nullopt;
  }
  std::string paths;
  for (const auto& entry : sandbox.readWritePaths) paths += (paths.empty() ? "" : " ") + entry;
  return Sprintf("%s is read-only to the service: %s has ProtectSystem=%s and ReadWritePaths=%s "
                 "(add the directory with systemctl edit)",
                 dir.string(), sandbox.unitPath, sandbox.protectSystem, paths);
}

}  // namespace tolvane
