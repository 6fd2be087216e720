#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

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

// ---- names -----------------------------------------------------------------

struct NameCase {
  std::string name;
  std::string installError;  // a part of install's error; empty: accepted
  std::string actionError;   // the same for the other actions
};

class NameTest : public ::testing::TestWithParam<NameCase> {};

// Any name may run the service; every action, not only install, refuses a
// name that install could not have written.
TEST_P(NameTest, EveryActionChecksTheNameAsInstallDoes) {
  const NameCase& c = GetParam();
  FakeMachine m;
  m.mkdir("/run/systemd/system");
  NullProgram program;
  auto svc = New(program, {c.name, "Display", "Description"}, m.system());
  ASSERT_TRUE(svc) << svc.error();

  auto install = (*svc)->Control("install");
  if (c.installError.empty()) {
    EXPECT_TRUE(install) << install.error();
  } else {
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error().message.rfind("Failed to install Display: ", 0), 0u) << install.error();
    EXPECT_NE(install.error().message.find(c.installError), std::string::npos) << install.error();
  }

  m.commands.clear();
  auto stop = (*svc)->Control("stop");
  if (c.actionError.empty()) {
    EXPECT_TRUE(stop) << stop.error();
    EXPECT_EQ(m.commands, (std::vector<testing::Argv>{{"systemctl", "stop", c.name + ".service"}}));
  } else {
    for (const char* action : {"stop", "start", "restart", "uninstall"}) {
      auto st = (*svc)->Control(action);
      ASSERT_FALSE(st) << action;
      EXPECT_NE(st.error().message.find(c.actionError), std::string::npos) << st.error();
    }
    EXPECT_TRUE(m.commands.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameTest,
    ::testing::Values(NameCase{"Tolvane", "", ""}, NameCase{"tolvane-agent_2.x", "", ""},
                      NameCase{"", "service name is empty", "service name is empty"},
                      NameCase{".", "is not allowed", "is not allowed"},
                      NameCase{"..", "is not allowed", "is not allowed"},
                      NameCase{"a/b", "must not contain '/'", "must not contain '/'"},
                      NameCase{"../../etc/passwd", "must not contain '/'", "must not contain '/'"},
                      NameCase{"Front desk", "blanks or control characters", "blanks or control characters"},
                      NameCase{"a\tb", "control characters", "control characters"},
                      NameCase{"a\nb", "control characters", "control characters"},
                      NameCase{std::string("a\0b", 3), "control characters", "control characters"},
                      NameCase{"-x", "must not begin with '-'", "must not begin with '-'"},
                      NameCase{".hidden", "must not begin with '.'", "must not begin with '.'"},
                      NameCase{"tol;vane", "may only use", "may only use"},
                      NameCase{"tol$vane", "may only use", "may only use"},
                      NameCase{"$(id>pwned)", "may only use", "may only use"}));

TEST(SettingsTest, InstallRefusesControlCharactersInTexts) {
  FakeMachine m;
  m.mkdir("/run/systemd/system");
  NullProgram program;
  // Written as it stands, the text after the newline would become a directive of its own in the
  // unit.
  auto desc = New(program, {"Tolvane", "Tolvane", "Agent\nExecStartPre=/bin/false"}, m.system());
  ASSERT_TRUE(desc);
  auto st = (*desc)->Control("install");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Failed to install Tolvane: service description must not contain control characters");
  EXPECT_FALSE(m.exists("/etc/systemd/system/Tolvane.service"));
  // The texts matter only to install, so the same service can still be started.
  EXPECT_TRUE((*desc)->Control("start"));

  auto display = New(program, {"Tolvane", "Tol\rvane", "Agent"}, m.system());
  ASSERT_TRUE(display);
  st = (*display)->Control("install");
  ASSERT_FALSE(st);
  // The display name is repeated in the message unchanged, carriage return included.
  EXPECT_EQ(st.error().message, "Failed to install Tol\rvane: service display name must not contain control characters");
}

// ---- action words ----------------------------------------------------------

class UnknownActionTest : public ::testing::TestWithParam<std::string> {};

// Words are matched exactly. "install " with its trailing blank is unknown and yields "Failed to
// install  Tolvane: Unknown action install ", with two blanks in the middle.
TEST_P(UnknownActionTest, IsRefusedLikeAnyFailedActionAndRunsNothing) {
  FakeMachine m;
  m.mkdir("/run/systemd/system");
  NullProgram program;
  auto svc = New(program, {"Tolvane", "Tolvane", "d"}, m.system());
  ASSERT_TRUE(svc);
  auto st = (*svc)->Control(GetParam());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Failed to " + GetParam() + " Tolvane: Unknown action " + GetParam());
  EXPECT_TRUE(m.commands.empty());
  EXPECT_FALSE(m.exists("/etc/systemd/system/Tolvane.service"));
}

INSTANTIATE_TEST_SUITE_P(Words, UnknownActionTest,
                         ::testing::Values("Install", "START", "status", "", "install ", "run"));

TEST(ControlTest, FailureNamesActionAndDisplayName) {
  FakeMachine m;
  m.mkdir("/run/systemd/system");
  m.reply = [](const testing::Argv&) -> Result<std::string> { return fail("boom"); };
  NullProgram program;
  // Name and display name differ here, so the message and the command show which of them each one
  // uses.
  auto svc = New(program, {"tolvane", "Tolvane Agent", "d"}, m.system());
  ASSERT_TRUE(svc);
  auto st = (*svc)->Control("stop");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Failed to stop Tolvane Agent: boom");
  EXPECT_EQ(m.commands, (std::vector<testing::Argv>{{"systemctl", "stop", "tolvane.service"}}));
}

// ---- run -------------------------------------------------------------------

// Sends the stop signal from another thread once Start has returned, and
// notes whether Stop had already been called at that moment.
class SignallingProgram final : public Program {
 public:
  SignallingProgram(int signal, Status startResult, Status stopResult)
      : sig(signal), startStatus(std::move(startResult)), stopStatus(std::move(stopResult)) {}
  ~SignallingProgram() override {
    // Destroying a thread that is still joinable would end the process through std::terminate.
    if (sender.joinable()) sender.join();
  }

  Status Start() override {
    started = true;
    // If Start fails, nobody waits for the signal; a blocked signal would stay pending and could
    // reach a later case.
    if (startStatus) {
      sender = std::thread([this] {
        // Noted before the signal is sent, so a Stop that did not wait for it shows up as true.
        stoppedBeforeSignal = stopped.load();
        // Sent to the process, not to one thread, so the thread that waits for it can take it.
        kill(getpid(), sig);
      });
    }
    return startStatus;
  }
  Status Stop() override {
    stopped = true;
    return stopStatus;
  }

  int sig;
  Status startStatus, stopStatus;
  std::thread sender;
  // Atomic because the sender reads stopped while another thread may set it. stoppedBeforeSignal
  // begins as true, so a sender that never ran fails the test.
  std::atomic<bool> started{false}, stopped{false}, stoppedBeforeSignal{true};
};

struct RunCase {
  const char* label;
  int signal;
  Status start, stop;
  std::string error;  // empty: Run succeeds
  bool stopCalled;
};

class RunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTest, StartsWaitsForSignalAndStops) {
  const RunCase& c = GetParam();
  // The sender thread inherits this mask, so the signal can only be taken by
  // Run's wait, never by the default action.
  blockStopSignals();
  FakeMachine m;
  SignallingProgram program(c.signal, c.start, c.stop);
  auto svc = New(program, {"Tolvane", "Tolvane", "d"}, m.system());
  ASSERT_TRUE(svc);
  auto st = (*svc)->Run();
  // Joined before the flags are read, so the sender has finished writing its note.
  if (program.sender.joinable()) program.sender.join();
  EXPECT_TRUE(program.started);
  // After a failed Start, Stop must not be called at all.
  EXPECT_EQ(program.stopped.load(), c.stopCalled);
  if (c.stopCalled) {
    EXPECT_FALSE(program.stoppedBeforeSignal.load());
  }
  if (c.error.empty()) {
    EXPECT_TRUE(st) << st.error();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
  }
}

// The errors of Start and Stop come back from Run as they are, without the "Failed to" prefix that
// Control adds.
INSTANTIATE_TEST_SUITE_P(
    Signals, RunTest,
    ::testing::Values(RunCase{"sigterm", SIGTERM, ok(), ok(), "", true},
                      RunCase{"sigint", SIGINT, ok(), ok(), "", true},
                      RunCase{"stop_error", SIGTERM, ok(), fail("stop broke"), "stop broke", true},
                      RunCase{"start_error", SIGTERM, fail("start broke"), ok(), "start broke", false}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace tolvane::service
