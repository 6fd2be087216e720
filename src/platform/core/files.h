#pragma once
// Opening files that another user may control, for a process that may run
// as root (an operator's "tolvane -service stop" or "-check", the agent run
// by hand).
//
// As root, a symbolic link is followed only when root owns it: one that the
// package or the operator made (/opt/tolvane/config.ini) leads on, one that
// the agent's user planted in a directory it can write does not. The file
// at the end is opened with O_NOFOLLOW, so a link there fails with ELOOP.
// For any other user these are plain open(2) and lstat(2).

#include <sys/types.h>

#include <optional>
#include <string>

namespace tolvane::files {

// True when the effective user is root.
bool runningAsRoot();

// path with the symbolic links that may be followed resolved: all of them
// for another user, root's own for root. A dangling or refused link gives
// the link's own path.
std::string guardedTarget(const std::string& path);

// open(2) of guardedTarget(path), with O_NOFOLLOW added for root.
int openGuarded(const std::string& path, int flags, mode_t mode = 0);

// The owner of the file that guardedTarget(path) names (the link itself when
// it ends at a refused link), or nullopt when there is none.
std::optional<uid_t> ownerOf(const std::string& path);

}  // namespace tolvane::files
