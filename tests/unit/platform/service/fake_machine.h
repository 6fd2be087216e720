/*
 * The closures handed out by system() point back to the FakeMachine, so it must outlive every
 * service built from it, and a test may change reply, exe or parent after the service exists.
 * Methods take absolute paths as the service sees them and map them below root.
 */
#pragma once
// A throw-away machine for the service manager: a temporary directory as the
// file-system root, a command runner that records instead of running, and a
// fixed executable path and parent process.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/service/service.h"

namespace tolvane::service::testing {

using Argv = std::vector<std::string>;

class FakeMachine {
 public:
  FakeMachine() {
    // mkdtemp overwrites the six X characters in place, so root is taken from the buffer
    // afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "svc-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root = tmpl;
  }
  ~FakeMachine() {
    std::error_code ec;
    // With an error_code, a file-system error does not throw out of the destructor.
    std::filesystem::remove_all(root, ec);
  }
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  System system() {
    System sys;
    sys.root = root;
    sys.searchPath = "/usr/bin:/sbin";
    sys.run = [this](const Argv& argv) -> Result<std::string> {
      // Recorded before reply is asked, so a command that fails is still in the list.
      commands.push_back(argv);
      if (reply) return reply(argv);
      return std::string{};
    };
    sys.executablePath = [this]() -> Result<std::string> { return exe; };
    sys.parentPid = [this] { return parent; };
    return sys;
  }

  // Joined as strings: operator/ of a path would drop root before an absolute right side.
  std::string at(const std::string& absolute) const { return root + absolute; }

  void write(const std::string& absolute, const std::string& content, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(at(absolute)).parent_path());
    std::ofstream(at(absolute)) << content;
    // ofstream cannot set a mode, and chmod is not narrowed by the umask.
    chmod(at(absolute).c_str(), mode);
  }
  void mkdir(const std::string& absolute) { std::filesystem::create_directories(at(absolute)); }

  std::string read(const std::string& absolute) const {
    std::ifstream in(at(absolute));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& absolute) const {
    struct stat st {};
    // lstat does not follow links, so a dangling link still counts as existing.
    return lstat(at(absolute).c_str(), &st) == 0;
  }
  mode_t mode(const std::string& absolute) const {
    struct stat st {};
    if (stat(at(absolute).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  std::string linkTarget(const std::string& absolute) const {
    std::error_code ec;
    return std::filesystem::read_symlink(at(absolute), ec).string();
  }

  std::string root;
  std::vector<Argv> commands;
  // Answers commands when set; otherwise every command succeeds silently.
  std::function<Result<std::string>(const Argv&)> reply;
  std::string exe = "/opt/tolvane/tolvane";
  int parent = 1;
};

}  // namespace tolvane::service::testing
