#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_machine.h"
#include "platform/service/service.h"

namespace tolvane::service {
namespace {

using testing::Argv;
using testing::FakeMachine;

// New needs a Program, but no test here calls Run, so both methods can do nothing.
class NullProgram final : public Program {
 public:
  Status Start() override { return ok(); }
  Status Stop() override { return ok(); }
};

// The order is name, display name, description. The name goes into file names and commands, the
// display name into error messages, the description into the unit.
Settings tolvaneSettings() {
  return {"Tolvane", "Tolvane", "Tolvane Portal WebSocket Proxy Agent"};
}

// ---- detection ------------------------------------------------------------

struct DetectCase {
  const char* label;
  std::function<void(FakeMachine&)> setup;
  InitKind expected;
};

class DetectTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, FindsInitSystemInOrder) {
  FakeMachine m;
  GetParam().setup(m);
  // Compared through initKindName, so that a mismatch is reported by name.
  EXPECT_EQ(initKindName(detectInitSystem(m.system())), initKindName(GetParam().expected));
}

// Shared by two rows. Only the exact --version call is answered; any other command fails, so a row
// passes only if detection can do with that one question.
const auto kUpstartInitctl = [](FakeMachine& m) {
  m.write("/sbin/initctl", "", 0755);
  m.reply = [](const Argv& argv) -> Result<std::string> {
    if (argv == Argv{"/sbin/initctl", "--version"}) return std::string("initctl (upstart 1.12.1)\n");
    return fail("unexpected command");
  };
};

// The expected order is systemd, Upstart, OpenRC, with System V as the fallback when no sign is
// found. Rows with two signs fix that order, and near misses, such as a commented inittab line or
// an openrc-init without execute permission, must fall through to System V.
INSTANTIATE_TEST_SUITE_P(
    Signs, DetectTest,
    ::testing::Values(
        DetectCase{"nothing", [](FakeMachine&) {}, InitKind::SystemV},
        DetectCase{"systemd_run_dir", [](FakeMachine& m) { m.mkdir("/run/systemd/system"); },
                   InitKind::Systemd},
        DetectCase{"systemd_pid1", [](FakeMachine& m) { m.write("/proc/1/comm", "systemd\n"); },
                   InitKind::Systemd},
        DetectCase{"systemd_before_upstart",
                   [](FakeMachine& m) {
                     // Signs of both systems are present, and the one looked for first must win.
                     m.mkdir("/run/systemd/system");
                     m.write("/sbin/upstart-udev-bridge", "", 0755);
                   },
                   InitKind::Systemd},
        DetectCase{"upstart_bridge", [](FakeMachine& m) { m.write("/sbin/upstart-udev-bridge", "", 0755); },
                   InitKind::Upstart},
        DetectCase{"upstart_initctl", kUpstartInitctl, InitKind::Upstart},
        DetectCase{"upstart_before_openrc",
                   [](FakeMachine& m) {
                     // The same idea one step later: Upstart's answer must win over an executable
                     // openrc-init.
                     kUpstartInitctl(m);
                     m.write("/sbin/openrc-init", "", 0755);
                   },
                   InitKind::Upstart},
        DetectCase{"initctl_not_upstart",
                   [](FakeMachine& m) {
                     // The same file as in the Upstart row, but the version text does not mention
                     // upstart. The presence of initctl alone must not decide.
                     m.write("/sbin/initctl", "", 0755);
                     m.reply = [](const Argv&) -> Result<std::string> { return std::string("busybox\n"); };
                   },
                   InitKind::SystemV},
        DetectCase{"openrc_on_path", [](FakeMachine& m) { m.write("/sbin/openrc-init", "", 0755); },
                   InitKind::OpenRC},
        DetectCase{"openrc_not_executable", [](FakeMachine& m) { m.write("/sbin/openrc-init", "", 0644); },
                   InitKind::SystemV},
        DetectCase{"openrc_inittab",
                   [](FakeMachine& m) { m.write("/etc/inittab", "# boot\n::sysinit:/sbin/openrc sysinit\n"); },
                   InitKind::OpenRC},
        DetectCase{"inittab_commented",
                   [](FakeMachine& m) { m.write("/etc/inittab", "#::sysinit:/sbin/openrc sysinit\n"); },
                   InitKind::SystemV},
        DetectCase{"inittab_other_sysinit",
                   [](FakeMachine& m) { m.write("/etc/inittab", "si::sysinit:/etc/init.d/rcS\n"); },
                   InitKind::SystemV},
        DetectCase{"pid1_other", [](FakeMachine& m) { m.write("/proc/1/comm", "init\n"); }, InitKind::SystemV}),
    [](const auto& p) { return std::string(p.param.label); });

// ---- install, uninstall, control ------------------------------------------

struct FileExpect {
  std::string path;
  mode_t mode;
  // Substrings that must all occur. A newline at both ends pins a whole line: "\nrespawn\n" is not
  // satisfied by the line "respawn limit 10 5".
  std::vector<std::string> contains;
};

struct InitCase {
  const char* label;
  std::function<void(FakeMachine&)> setup;
  InitKind kind;
  std::vector<FileExpect> files;  // the first is the one "already exists" names
  // Pairs of link path and the exact, unresolved target text.
  std::vector<std::pair<std::string, std::string>> links;
  // Compared as a whole, so the order of the commands counts, and an empty list means that no
  // command may run.
  std::vector<Argv> install;
  std::vector<Argv> uninstall;
  std::vector<Argv> start, stop, restart;
};

std::vector<std::pair<std::string, std::string>> sysvLinks() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* l : {"2", "3", "4", "5"}) out.push_back({std::string("/etc/rc") + l + ".d/S50Tolvane", ""});
  for (const char* l : {"0", "1", "6"}) out.push_back({std::string("/etc/rc") + l + ".d/K02Tolvane", ""});
  for (auto& link : out) link.second = "../init.d/Tolvane";
  return out;
}

// One row per init system, filled by position: label, setup, kind, files, links, then the commands
// of install, uninstall, start, stop and restart. Upstart and System V expect no command for
// install and uninstall; for them the files and links are the whole installation.
const InitCase kInitCases[] = {
    {"systemd",
     [](FakeMachine& m) { m.mkdir("/run/systemd/system"); },
     InitKind::Systemd,
     {{"/etc/systemd/system/Tolvane.service", 0644, {"ExecStart=/opt/tolvane/tolvane\n"}}},
     {},
     {{"systemctl", "enable", "Tolvane.service"}, {"systemctl", "daemon-reload"}},
     {{"systemctl", "disable", "Tolvane.service"}},
     {{"systemctl", "start", "Tolvane.service"}},
     {{"systemctl", "stop", "Tolvane.service"}},
     {{"systemctl", "restart", "Tolvane.service"}}},
    {"upstart",
     [](FakeMachine& m) { m.write("/sbin/upstart-udev-bridge", "", 0755); },
     InitKind::Upstart,
     {{"/etc/init/Tolvane.conf",
       0644,
       {"\nrespawn\n", "\nrespawn limit 10 5\n", "\nstart on runlevel [2345]\n", "\nstop on runlevel [!2345]\n",
        "\nexec '/opt/tolvane/tolvane'\n"}}},
     {},
     {},
     {},
     {{"initctl", "start", "Tolvane"}},
     {{"initctl", "stop", "Tolvane"}},
     {{"initctl", "restart", "Tolvane"}}},
    {"openrc",
     [](FakeMachine& m) { m.write("/sbin/openrc-init", "", 0755); },
     InitKind::OpenRC,
     {{"/etc/init.d/Tolvane",
       0755,
       {"#!/sbin/openrc-run\n", "\nsupervisor=supervise-daemon\n", "\ncommand='/opt/tolvane/tolvane'\n",
        "\noutput_log='/var/log/Tolvane.log'\n", "\nerror_log='/var/log/Tolvane.log'\n"}}},
     {},
     {{"rc-update", "add", "Tolvane", "default"}},
     {{"rc-update", "del", "Tolvane", "default"}},
     {{"rc-service", "Tolvane", "start"}},
     {{"rc-service", "Tolvane", "stop"}},
     {{"rc-service", "Tolvane", "restart"}}},
    {"sysv",
     [](FakeMachine&) {},
     InitKind::SystemV,
     {{"/etc/init.d/Tolvane",
       0755,
       {"#!/bin/sh\n", "\ncmd='/opt/tolvane/tolvane'\n", "/var/run/$name.pid", "# Provides:          Tolvane\n"}}},
     sysvLinks(),
     {},
     {},
     {{"/etc/init.d/Tolvane", "start"}},
     {{"/etc/init.d/Tolvane", "stop"}},
     {{"/etc/init.d/Tolvane", "restart"}}},
};

// Creates the service for one row. The program and the machine are declared before svc, so they
// are destroyed after it; the service's System holds closures that point into the machine.
class InitTest : public ::testing::TestWithParam<InitCase> {
 protected:
  void SetUp() override {
    // The signs must be planted before the service is created, because detection looks for them.
    GetParam().setup(m);
    auto created = New(program, tolvaneSettings(), m.system());
    ASSERT_TRUE(created) << created.error();
    svc = std::move(*created);
    // A fatal failure in SetUp skips the test body, which would otherwise compare the files and
    // commands of the wrong init system.
    ASSERT_EQ(initKindName(svc->initKind()), initKindName(GetParam().kind));
    m.commands.clear();  // detection may have asked initctl
  }

  NullProgram program;
  FakeMachine m;
  ServicePtr svc;
};

// Goes through install, a refused second install, uninstall and a new install on one machine. The
// refused attempt must run nothing, so the list compared after uninstall holds only uninstall's
// commands.
TEST_P(InitTest, InstallWritesFilesOnceAndUninstallRemovesThem) {
  const InitCase& c = GetParam();
  ASSERT_TRUE(svc->Control("install"));
  EXPECT_EQ(m.commands, c.install);
  for (const auto& f : c.files) {
    ASSERT_TRUE(m.exists(f.path)) << f.path;
    EXPECT_EQ(m.mode(f.path), f.mode) << f.path;
    const std::string text = m.read(f.path);
    for (const auto& part : f.contains) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // A missing link reads as an empty target, so it fails here as well.
  for (const auto& [link, target] : c.links) EXPECT_EQ(m.linkTarget(link), target) << link;

  m.commands.clear();
  auto again = svc->Control("install");
  ASSERT_FALSE(again);
  // The path in the message is the one inside the machine, without the temporary root in front.
  EXPECT_EQ(again.error().message, "Failed to install Tolvane: Init already exists: " + c.files.front().path);
  EXPECT_TRUE(m.commands.empty());

  ASSERT_TRUE(svc->Control("uninstall"));
  EXPECT_EQ(m.commands, c.uninstall);
  for (const auto& f : c.files) EXPECT_FALSE(m.exists(f.path)) << f.path;
  // For System V the script is gone by now, so a forgotten link would dangle; exists() would still
  // find it.
  for (const auto& link : c.links) EXPECT_FALSE(m.exists(link.first)) << link.first;

  // Removed cleanly, so it installs again.
  EXPECT_TRUE(svc->Control("install"));
}

// Nothing is installed in this test: the words must run their commands without a unit or script on
// disk.
TEST_P(InitTest, ControlWordsRunTheirCommands) {
  const InitCase& c = GetParam();
  // Pointers into the row, so the lists are not copied.
  const std::pair<const char*, const std::vector<Argv>*> words[] = {
      {"start", &c.start}, {"stop", &c.stop}, {"restart", &c.restart}};
  for (const auto& [word, expected] : words) {
    m.commands.clear();
    EXPECT_TRUE(svc->Control(word)) << word;
    EXPECT_EQ(m.commands, *expected) << word;
  }
  // Takes effect on the existing service, since the runner looks at reply on each call. The
  // runner's error text must come through unchanged after the "Failed to restart Tolvane: "
  // prefix.
  m.reply = [](const Argv&) -> Result<std::string> { return fail("exit status 5: unit missing"); };
  auto st = svc->Control("restart");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Failed to restart Tolvane: exit status 5: unit missing");
}

INSTANTIATE_TEST_SUITE_P(EachInitSystem, InitTest, ::testing::ValuesIn(kInitCases),
                         [](const auto& p) { return std::string(p.param.label); });

// Pins the complete unit text, so any change to the template must be repeated here. Each blank in
// the path becomes the four characters \x20, in the condition as well as in ExecStart.
TEST(SystemdUnitTest, ExactTextWithBlankInPath) {
  FakeMachine m;
  m.mkdir("/run/systemd/system");
  m.exe = "/opt/my agent/tol vane";
  NullProgram program;
  auto svc = New(program, tolvaneSettings(), m.system());
  ASSERT_TRUE(svc);
  ASSERT_TRUE((*svc)->Install());
  EXPECT_EQ(m.read("/etc/systemd/system/Tolvane.service"),
            "[Unit]\n"
            "Description=Tolvane Portal WebSocket Proxy Agent\n"
            "ConditionFileIsExecutable=/opt/my\\x20agent/tol\\x20vane\n"
            "\n"
            "[Service]\n"
            "StartLimitInterval=5\n"
            "StartLimitBurst=10\n"
            "ExecStart=/opt/my\\x20agent/tol\\x20vane\n"
            "Restart=always\n"
            "RestartSec=120\n"
            "EnvironmentFile=-/etc/sysconfig/Tolvane\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// The text install writes is the one systemdUnit gives (the package's unit
// is made from it).
TEST(SystemdUnitTest, InstallWritesTheUnitTextOfSystemdUnit) {
  FakeMachine m;
  m.mkdir("/run/systemd/system");
  m.exe = "/opt/tolvane/tolvane";
  NullProgram program;
  auto svc = New(program, tolvaneSettings(), m.system());
  ASSERT_TRUE(svc);
  ASSERT_TRUE((*svc)->Install());
  auto unit = systemdUnit(tolvaneSettings(), "/opt/tolvane/tolvane");
  ASSERT_TRUE(unit) << unit.error();
  EXPECT_EQ(m.read("/etc/systemd/system/Tolvane.service"), *unit);
  EXPECT_FALSE(systemdUnit(tolvaneSettings(), "/opt/$x/tolvane"));
}

class ShippedUnitTest : public ::testing::TestWithParam<std::string> {};

// A package's unit of the same name is not hidden behind one in /etc (which
// would drop the package's sandbox); another name is still installed.
TEST_P(ShippedUnitTest, InstallLeavesAPackagesUnitAlone) {
  FakeMachine m;
  m.mkdir("/run/systemd/system");
  m.write(GetParam() + "/Tolvane.service", "[Service]\nUser=tolvane\n");
  NullProgram program;
  auto svc = New(program, tolvaneSettings(), m.system());
  ASSERT_TRUE(svc);
  auto st = (*svc)->Control("install");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "Failed to install Tolvane: Init already exists: " + GetParam() + "/Tolvane.service");
  EXPECT_FALSE(m.exists("/etc/systemd/system/Tolvane.service"));
  EXPECT_TRUE(m.commands.empty());

  auto other = New(program, {"Other", "Other", "d"}, m.system());
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)->Control("install"));
  EXPECT_TRUE(m.exists("/etc/systemd/system/Other.service"));
}

INSTANTIATE_TEST_SUITE_P(PackageDirs, ShippedUnitTest,
                         ::testing::Values("/usr/lib/systemd/system", "/lib/systemd/system"));

// A percent sign can be kept by doubling it, because systemd reads %% as a literal one. Paths with
// a dollar sign, quote, backslash or newline and relative paths must be refused. With the newline,
// for instance, the rest of the path would become a directive line of its own.
TEST(SystemdUnitTest, PathsSystemdWouldReinterpret) {
  struct Case {
    std::string exe;
    std::string execStart;  // empty: install must fail
  };
  const Case cases[] = {
      {"/opt/100%/tolvane", "ExecStart=/opt/100%%/tolvane\n"},
      {"/opt/$HOME/tolvane", ""},
      {"/opt/a\"b/tolvane", ""},
      {"/opt/a\\b/tolvane", ""},
      {"/opt/a\nExecStartPre=/bin/rm/tolvane", ""},
      {"relative/tolvane", ""},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    m.mkdir("/run/systemd/system");
    m.exe = c.exe;
    NullProgram program;
    auto svc = New(program, tolvaneSettings(), m.system());
    // Creating the service succeeds even for these paths; only install objects.
    ASSERT_TRUE(svc);
    auto st = (*svc)->Control("install");
    if (c.execStart.empty()) {
      EXPECT_FALSE(st) << c.exe;
      // A refused path must leave no unit file and must not reach systemctl.
      EXPECT_FALSE(m.exists("/etc/systemd/system/Tolvane.service")) << c.exe;
      EXPECT_TRUE(m.commands.empty()) << c.exe;
    } else {
      ASSERT_TRUE(st) << c.exe;
      EXPECT_NE(m.read("/etc/systemd/system/Tolvane.service").find(c.execStart), std::string::npos) << c.exe;
    }
  }
}

TEST(SystemdUnitTest, FailedEnableLeavesNoUnitBehind) {
  FakeMachine m;
  m.mkdir("/run/systemd/system");
  // Fails every command, so install already stops at enable, the first one it runs.
  m.reply = [](const Argv&) -> Result<std::string> { return fail("systemctl: exit status 1"); };
  NullProgram program;
  auto svc = New(program, tolvaneSettings(), m.system());
  ASSERT_TRUE(svc);
  auto st = (*svc)->Control("install");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Failed to install Tolvane: systemctl: exit status 1");
  EXPECT_FALSE(m.exists("/etc/systemd/system/Tolvane.service"));
}

// The unit is enabled by then: the enable is undone too, so no link is left
// pointing at a removed unit and the install can simply be tried again.
TEST(SystemdUnitTest, FailedDaemonReloadLeavesNoUnitBehind) {
  FakeMachine m;
  m.mkdir("/run/systemd/system");
  // Lets enable and the later disable succeed, so only the second step of install fails.
  m.reply = [](const Argv& argv) -> Result<std::string> {
    if (argv == Argv{"systemctl", "daemon-reload"}) return fail("systemctl daemon-reload: exit status 1");
    return std::string();
  };
  NullProgram program;
  auto svc = New(program, tolvaneSettings(), m.system());
  ASSERT_TRUE(svc);
  auto st = (*svc)->Control("install");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Failed to install Tolvane: systemctl daemon-reload: exit status 1");
  EXPECT_FALSE(m.exists("/etc/systemd/system/Tolvane.service"));
  // The third command is the undo, the same one that uninstall runs.
  EXPECT_EQ(m.commands, (std::vector<Argv>{{"systemctl", "enable", "Tolvane.service"},
                                           {"systemctl", "daemon-reload"},
                                           {"systemctl", "disable", "Tolvane.service"}}));
}

// systemd's own parser must accept the unit, blanks in the path included.
// systemd-analyze verify exits 0 even when it ignores a line it cannot
// parse, so any complaint that names the unit file counts as a failure; the
// broken copy shows that such complaints are seen.
TEST(SystemdUnitTest, VerifiesWithSystemdAnalyze) {
  if (!runCommand({"systemd-analyze", "--version"})) GTEST_SKIP() << "systemd-analyze not available";
  FakeMachine m;
  m.mkdir("/run/systemd/system");
  // systemd-analyze runs outside the fake machine and checks that the executable exists, so the
  // path in the unit must be the real one, root included. The write below takes the path without
  // root, because at() adds it.
  m.exe = m.root + "/with blank/tolvane";
  m.write("/with blank/tolvane", "#!/bin/sh\n", 0755);
  NullProgram program;
  auto svc = New(program, tolvaneSettings(), m.system());
  ASSERT_TRUE(svc);
  ASSERT_TRUE((*svc)->Install());
  const std::string unit = m.at("/etc/systemd/system/Tolvane.service");
  auto out = runCommand({"systemd-analyze", "verify", "--man=no", unit});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->find(unit), std::string::npos) << *out;

  std::string broken = m.read("/etc/systemd/system/Tolvane.service");
  // 14 is the length of "Restart=always". If the unit lost that line, find would return npos and
  // replace would throw instead of leaving the copy intact.
  broken.replace(broken.find("Restart=always"), 14, "Restart=sometimes");
  m.write("/etc/systemd/system/Broken.service", broken);
  auto complaint = runCommand({"systemd-analyze", "verify", "--man=no", m.at("/etc/systemd/system/Broken.service")});
  // The complaint may come with exit status 0 or with a failure, so the text is taken from
  // whichever side of the result holds it.
  std::string said = complaint ? *complaint : complaint.error().message;
  EXPECT_NE(said.find("Broken.service:"), std::string::npos) << said;
}

// ---- scripts are valid sh and keep odd paths as one word -------------------

struct ScriptCase {
  const char* label;
  std::function<void(FakeMachine&)> setup;
  std::string scriptPath;
  std::string variable;  // the line that carries the executable path
};

class ScriptTest : public ::testing::TestWithParam<ScriptCase> {};

// Install must accept these paths, even those with a dollar sign that the systemd unit refuses,
// and quote them so that the shell takes them literally.
TEST_P(ScriptTest, ParsesAndKeepsPathLiteral) {
  const ScriptCase& c = GetParam();
  // The second path holds the single quote that would end a quoted word; the third would run
  // commands if any part of it were expanded.
  for (const std::string exe : {"/opt/tolvane/tolvane", "/opt/it's here/tolvane", "/opt/$(touch x)/`id`;rm"}) {
    FakeMachine m;
    c.setup(m);
    m.exe = exe;
    NullProgram program;
    auto svc = New(program, tolvaneSettings(), m.system());
    ASSERT_TRUE(svc);
    ASSERT_TRUE((*svc)->Install()) << exe;
    const std::string script = m.at(c.scriptPath);
    // With -n the shell only parses the script and runs nothing.
    auto syntax = runCommand({"sh", "-n", script});
    EXPECT_TRUE(syntax) << exe << ": " << syntax.error();
    // Evaluate only the assignment line and print what the variable holds.
    auto value = runCommand({"sh", "-c", "eval \"$(grep \"^$1=\" \"$2\")\"; eval printf %s \"\\\"\\$$1\\\"\"", "sh",
                             c.variable, script});
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, exe);
  }
}

// Only these two init systems get a shell script, and each keeps the path in a differently named
// variable.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptTest,
    ::testing::Values(ScriptCase{"sysv", [](FakeMachine&) {}, "/etc/init.d/Tolvane", "cmd"},
                      ScriptCase{"openrc", [](FakeMachine& m) { m.write("/sbin/openrc-init", "", 0755); },
                                 "/etc/init.d/Tolvane", "command"}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace tolvane::service
