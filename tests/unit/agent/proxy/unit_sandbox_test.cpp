/*
 * Writes systemd unit files below a temporary root, has ReadUnitSandbox merge them into one
 * description, and asks OutsideSandbox whether the service could write a given file.
 * OutsideSandbox answers with a reason when the file is read-only and with nothing when it is
 * writable, so the tests negate its result to get "writable". Unit paths and file names are
 * written without the temporary root, which is passed separately.
 */
#include "agent/proxy/unit_sandbox.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// A machine's unit directories below a temporary root.
class UnitSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a mutable buffer, and root can be
    // taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "unit-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }

  void write(const std::string& absolute, const std::string& text) {
    // The strings are joined before they become a path. Joining with the path operator / would let
    // the absolute right side replace root, and the test would write into the machine's real
    // directories.
    const fs::path p = root + absolute;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a test reads it.
    std::ofstream(p) << text;
  }

  std::string root;
};

// The last path has a "-" prefix, which systemd takes as "ignore if missing"; the expected lists
// hold it without the prefix.
const char* kPackaged =
    "[Unit]\nDescription=x\n\n[Service]\nExecStart=/opt/tolvane/tolvane\n"
    "ProtectSystem=strict\n"
    "# The log directory may be missing.\n"
    "ReadWritePaths=/etc/tolvane /var/lib/tolvane -/var/log/tolvane\n\n"
    "[Install]\nWantedBy=multi-user.target\n";

TEST_F(UnitSandboxTest, NoUnitNoSandbox) {
  EXPECT_FALSE(ReadUnitSandbox(root, "Tolvane"));
  // A unit of another name in a searched directory must not be taken for the one asked for.
  write("/usr/lib/systemd/system/Other.service", kPackaged);
  EXPECT_FALSE(ReadUnitSandbox(root, "Tolvane"));
}

struct PathCase {
  const char* label;
  const char* file;
  bool writable;
};

class PackagedUnitTest : public UnitSandboxTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PackagedUnitTest, OnlyPathsBelowReadWritePathsAreWritable) {
  write("/usr/lib/systemd/system/Tolvane.service", kPackaged);
  auto unit = ReadUnitSandbox(root, "Tolvane");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->unitPath, "/usr/lib/systemd/system/Tolvane.service");
  EXPECT_EQ(unit->protectSystem, "strict");
  EXPECT_EQ(unit->readWritePaths,
            (std::vector<std::string>{"/etc/tolvane", "/var/lib/tolvane", "/var/log/tolvane"}));
  auto why = OutsideSandbox(*unit, root, GetParam().file);
  EXPECT_EQ(!why.has_value(), GetParam().writable) << why.value_or("");
  if (why) {
    EXPECT_NE(why->find("is read-only to the service: /usr/lib/systemd/system/Tolvane.service "
                        "has ProtectSystem=strict and ReadWritePaths=/etc/tolvane "
                        "/var/lib/tolvane /var/log/tolvane"),
              std::string::npos)
        << *why;
  }
}

// "SameNamePrefix" fails if paths are compared as plain text, since /var/lib/tolvane2 starts with
// /var/lib/tolvane. "DotDotOut" resolves to /var/lib/queue.jsonl, outside the listed directories.
// None of these files is created, so the answer cannot depend on their existence.
INSTANTIATE_TEST_SUITE_P(
    Paths, PackagedUnitTest,
    ::testing::Values(PathCase{"Queue", "/var/lib/tolvane/queue.jsonl", true},
                      PathCase{"DeeperQueue", "/var/lib/tolvane/a/b/queue.jsonl", true},
                      PathCase{"Log", "/var/log/tolvane/tolvane.log", true},
                      PathCase{"CacheDir", "/var/cache/tolvane/queue.jsonl", false},
                      PathCase{"SameNamePrefix", "/var/lib/tolvane2/queue.jsonl", false},
                      PathCase{"DotDotOut", "/var/lib/tolvane/../queue.jsonl", false},
                      PathCase{"Tmp", "/tmp/queue.jsonl", false},
                      PathCase{"BesideTheDirectory", "/var/lib/queue.jsonl", false}),
    [](const auto& p) { return std::string(p.param.label); });

// Drop-ins in name order, /etc's over the package's of the same name; an
// empty assignment resets the list; the unit in /etc hides the package's.
TEST_F(UnitSandboxTest, DropInsAndPrecedence) {
  write("/usr/lib/systemd/system/Tolvane.service", kPackaged);
  write("/usr/lib/systemd/system/Tolvane.service.d/10-cache.conf",
        "[Service]\nReadWritePaths=/var/cache/tolvane\n");
  // Shares its name with the package's drop-in and replaces it, so /srv/queue is listed and
  // /var/cache/tolvane is not.
  write("/etc/systemd/system/Tolvane.service.d/10-cache.conf",
        "[Service]\nReadWritePaths=/srv/queue\n");
  // Covers three parsing rules: the assignment under [Unit] does not count, the backslash joins
  // the next line to the list, and the "+" and "-" prefixes are stripped.
  write("/etc/systemd/system/Tolvane.service.d/20-more.conf",
        "[Unit]\nReadWritePaths=/ignored\n[Service]\nReadWritePaths=+/srv/log \\\n  -/srv/more\n");
  auto unit = ReadUnitSandbox(root, "Tolvane");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->readWritePaths,
            (std::vector<std::string>{"/etc/tolvane", "/var/lib/tolvane", "/var/log/tolvane",
                                      "/srv/queue", "/srv/log", "/srv/more"}));
  EXPECT_TRUE(OutsideSandbox(*unit, root, "/var/cache/tolvane/queue.jsonl"));
  EXPECT_FALSE(OutsideSandbox(*unit, root, "/srv/more/queue.jsonl"));

  // Sorts after 10 and 20, so its empty assignment clears all six paths gathered before it and
  // only /only remains.
  write("/etc/systemd/system/Tolvane.service.d/30-reset.conf",
        "[Service]\nReadWritePaths=\nReadWritePaths=/only\n");
  unit = ReadUnitSandbox(root, "Tolvane");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->readWritePaths, (std::vector<std::string>{"/only"}));

  write("/etc/systemd/system/Tolvane.service", "[Service]\nExecStart=/x\n");
  unit = ReadUnitSandbox(root, "Tolvane");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->unitPath, "/etc/systemd/system/Tolvane.service");
}

struct ProtectCase {
  const char* value;
  const char* file;
  bool writable;
};

class ProtectSystemTest : public UnitSandboxTest,
                          public ::testing::WithParamInterface<ProtectCase> {};

TEST_P(ProtectSystemTest, EachLevelProtectsItsDirectories) {
  // No ReadWritePaths is set, so the result depends on the ProtectSystem level alone.
  write("/etc/systemd/system/Tolvane.service",
        std::string("[Service]\nProtectSystem=") + GetParam().value + "\n");
  auto unit = ReadUnitSandbox(root, "Tolvane");
  ASSERT_TRUE(unit);
  // The rows have no name generator, so the message prints level and file to identify a failing
  // one.
  EXPECT_EQ(!OutsideSandbox(*unit, root, GetParam().file), GetParam().writable)
      << GetParam().value << " " << GetParam().file;
}

// The levels build on each other: "yes" covers /usr but leaves /etc writable, "full" adds /etc but
// leaves /var/lib writable, and "strict" covers /var/lib too.
INSTANTIATE_TEST_SUITE_P(Levels, ProtectSystemTest,
                         ::testing::Values(ProtectCase{"no", "/usr/q.jsonl", true},
                                           ProtectCase{"yes", "/usr/lib/q.jsonl", false},
                                           ProtectCase{"yes", "/etc/tolvane/q.jsonl", true},
                                           ProtectCase{"full", "/etc/tolvane/q.jsonl", false},
                                           ProtectCase{"full", "/var/lib/q.jsonl", true},
                                           ProtectCase{"strict", "/var/lib/q.jsonl", false}));

}  // namespace
}  // namespace tolvane
