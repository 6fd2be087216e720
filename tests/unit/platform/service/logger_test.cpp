/*
 * Checks how the service decides whether it runs interactively and where its logger writes as a
 * result. The parent process and the /proc files of a FakeMachine select the case: an interactive
 * service writes timed lines to the console descriptor, any other sends datagrams to a local
 * syslog socket. The tests read the output back from a pipe or from a socket bound below the
 * temporary root.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "fake_machine.h"
#include "platform/service/service.h"

namespace tolvane::service {
namespace {

using testing::FakeMachine;

class NullProgram final : public Program {
 public:
  Status Start() override { return ok(); }
  Status Stop() override { return ok(); }
};

// ---- interactivity ---------------------------------------------------------

struct InteractiveCase {
  const char* label;
  const char* cgroup;  // null: no /proc/1/cgroup
  int parent;
  const char* parentComm;  // null: no /proc/<parent>/comm
  bool interactive;
};

class InteractiveTest : public ::testing::TestWithParam<InteractiveCase> {};

TEST_P(InteractiveTest, DecidesFromContainerAndParent) {
  const InteractiveCase& c = GetParam();
  FakeMachine m;
  // A null entry leaves the file out altogether, which is a different case from an empty file.
  if (c.cgroup) m.write("/proc/1/cgroup", c.cgroup);
  if (c.parentComm) m.write("/proc/" + std::to_string(c.parent) + "/comm", c.parentComm);
  m.parent = c.parent;
  EXPECT_EQ(isInteractive(m.system()), c.interactive);
}

// Parent 1 means not interactive, unless the cgroup names a container: "docker" and "lxc" have the
// same parent as "init_parent" but the opposite result. The parent's name must match as a whole,
// so "systemd-run" does not count as systemd.
INSTANTIATE_TEST_SUITE_P(
    Signs, InteractiveTest,
    ::testing::Values(InteractiveCase{"init_parent", "0::/init.scope\n", 1, nullptr, false},
                      InteractiveCase{"user_systemd_parent", "0::/init.scope\n", 812, "systemd\n", false},
                      InteractiveCase{"shell_parent", "0::/init.scope\n", 812, "bash\n", true},
                      InteractiveCase{"systemd_lookalike", "0::/init.scope\n", 812, "systemd-run\n", true},
                      InteractiveCase{"docker", "12:cpu:/docker/4f2a\n", 1, nullptr, true},
                      InteractiveCase{"lxc", "0::/lxc/payload\n", 1, nullptr, true},
                      InteractiveCase{"no_cgroup_file", nullptr, 1, nullptr, false}),
    [](const auto& p) { return std::string(p.param.label); });

// ---- console logger --------------------------------------------------------

TEST(ConsoleLoggerTest, WritesLevelTimeAndMessage) {
  FakeMachine m;
  // A shell as parent makes the service interactive, which selects the console logger.
  m.parent = 812;
  m.write("/proc/812/comm", "bash\n");
  // The two short lines fit into the pipe's buffer, so writing them does not block although nobody
  // reads yet.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  System sys = m.system();
  sys.consoleFd = fds[1];
  NullProgram program;
  auto svc = New(program, {"Tolvane", "Tolvane", "d"}, sys);
  ASSERT_TRUE(svc);
  auto logger = (*svc)->logger();
  ASSERT_TRUE(logger) << logger.error();
  ASSERT_TRUE((*logger)->Info("Starting Tolvane..."));
  ASSERT_TRUE((*logger)->Error("it broke: badly"));
  // Without this the read loop would never see end of file and would hang.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // regex_match must cover the whole output, so extra or missing lines fail too.
  EXPECT_TRUE(std::regex_match(out, std::regex("I: [0-2][0-9]:[0-5][0-9]:[0-6][0-9] Starting Tolvane\\.\\.\\.\n"
                                               "E: [0-2][0-9]:[0-5][0-9]:[0-6][0-9] it broke: badly\n")))
      << out;
}

// ---- syslog logger ---------------------------------------------------------

class SyslogLoggerTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A datagram socket standing in for the syslog daemon.
  int listen(const std::string& absolute) {
    // Creates the parent directory, for example /var/run for /var/run/log; bind creates only the
    // socket itself.
    m.mkdir(absolute.substr(0, absolute.rfind('/')));
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = m.at(absolute);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return fd;
  }
  // Returns one datagram, or an empty string at once if none is queued, so a lost entry fails the
  // comparison instead of blocking the test.
  static std::string receive(int fd) {
    char buf[1024];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  FakeMachine m;  // parent is pid 1: not interactive
  NullProgram program;
};

TEST_P(SyslogLoggerTest, SendsTaggedEntriesWithSeverity) {
  const int fd = listen(GetParam());
  auto svc = New(program, {"Tolvane", "Tolvane", "d"}, m.system());
  ASSERT_TRUE(svc);
  auto logger = (*svc)->logger();
  ASSERT_TRUE(logger) << logger.error();
  ASSERT_TRUE((*logger)->Info("Stopping Tolvane..."));
  ASSERT_TRUE((*logger)->Error("it broke"));
  // The logger runs in this process, so the tag carries the test's own pid.
  const std::string tag = " Tolvane[" + std::to_string(getpid()) + "]: ";
  const std::string info = receive(fd);
  const std::string error = receive(fd);
  close(fd);
  // The number is facility times 8 plus severity: daemon is 3, so info gives 3 * 8 + 6 = 30 and
  // err gives 3 * 8 + 3 = 27.
  EXPECT_EQ(info.substr(0, 4), "<30>");  // daemon.info
  EXPECT_EQ(error.substr(0, 4), "<27>");  // daemon.err
  EXPECT_TRUE(info.ends_with(tag + "Stopping Tolvane...")) << info;
  EXPECT_TRUE(error.ends_with(tag + "it broke")) << error;
}

// Only one of the sockets exists in each case, so the logger has to find every one of these paths
// by itself.
INSTANTIATE_TEST_SUITE_P(Sockets, SyslogLoggerTest,
                         ::testing::Values("/dev/log", "/var/run/syslog", "/var/run/log"));

TEST(SyslogLoggerFailureTest, NoSocketIsAnError) {
  FakeMachine m;
  // The path exists but cannot be connected to. The error must already come from logger(), not
  // from the first message.
  m.write("/dev/log", "not a socket");
  NullProgram program;
  auto svc = New(program, {"Tolvane", "Tolvane", "d"}, m.system());
  ASSERT_TRUE(svc);
  auto logger = (*svc)->logger();
  ASSERT_FALSE(logger);
  EXPECT_NE(logger.error().message.find("no syslog socket can be reached"), std::string::npos) << logger.error();
}

}  // namespace
}  // namespace tolvane::service
