#include "platform/core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tolvane::files {

namespace {
// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;
}  // namespace

bool runningAsRoot() { return ::geteuid() == 0; }

std::string guardedTarget(const std::string& path) {
  const bool root = runningAsRoot();
  std::filesystem::path p(path);
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (root && st.st_uid != 0) break;
    std::error_code ec;
    const std::filesystem::path link = std::filesystem::read_symlink(p, ec);
    if (ec) break;
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  return p.string();
}

int openGuarded(const std::string& path, int flags, mode_t mode) {
  if (!runningAsRoot()) return ::open(path.c_str(), flags, mode);
  return ::open(guardedTarget(path).c_str(), flags | O_NOFOLLOW, mode);
}

std::optional<uid_t> ownerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(guardedTarget(path).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace tolvane::files
