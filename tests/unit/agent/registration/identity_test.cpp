/*
 * Checks how the agent identifies its machine: reading a machine ID from one of two files, joining
 * it with the host into a pipe-separated line, hashing that line, and looking up host name and
 * local address. The table-driven suites feed in scratch files or literal values and compare exact
 * strings, taking expected digests from the sha256sum command so that the agent's hashing is not
 * checked against itself. The host name and address tests query the running machine and skip when
 * it offers nothing to compare.
 */
#include "agent/registration/identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array rather than a pointer to
    // a literal.
    char tmpl[] = "/tmp/identity_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  // Only builds the path and creates nothing, which is how tests obtain the name of a missing
  // file.
  std::string file(const std::string& name) const { return (path / name).string(); }
  std::string write(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is returned. Binary mode keeps line breaks exactly as given.
    std::ofstream(file(name), std::ios::binary) << content;
    return file(name);
  }

 private:
  fs::path path;
};

// --- Machine ID -------------------------------------------------------------

struct MachineIDCase {
  std::string name;
  std::optional<std::string> primary;   // nullopt: no such file
  std::optional<std::string> fallback;  // nullopt: no such file
  std::string want;
};

// GoogleTest calls this to show a failing parameter by its case name.
void PrintTo(const MachineIDCase& c, std::ostream* os) { *os << c.name; }

class MachineIDTest : public ::testing::TestWithParam<MachineIDCase> {};

TEST_P(MachineIDTest, ReadsFirstReadableFileTrimmed) {
  const auto& c = GetParam();
  TempDir dir;
  // An empty string still creates a file, while nullopt yields a path that doesn't exist; only the
  // latter lets the fallback be read.
  std::string primary = c.primary ? dir.write("etc-machine-id", *c.primary) : dir.file("none-1");
  std::string fallback = c.fallback ? dir.write("dbus-machine-id", *c.fallback) : dir.file("none-2");
  EXPECT_EQ(getMachineID(primary, fallback), c.want);
}

// An existing primary file wins even if nothing remains after trimming: "\n" with fallback "ffff"
// gives "", not "ffff".
INSTANTIATE_TEST_SUITE_P(
    Files, MachineIDTest,
    ::testing::Values(
        MachineIDCase{"PrimaryWithLineFeed", "0123abcd\n", "ffff", "0123abcd"},
        MachineIDCase{"PrimaryBlanksBothEnds", " \t0123abcd\r\n", std::nullopt, "0123abcd"},
        MachineIDCase{"PrimaryOnlyLineBreakFallbackNotRead", "\n", "ffff", ""},
        MachineIDCase{"PrimaryEmptyFallbackNotRead", "", "ffff", ""},
        MachineIDCase{"NoPrimaryUsesFallback", std::nullopt, "  dbus-id \n", "dbus-id"},
        MachineIDCase{"NeitherFile", std::nullopt, std::nullopt, ""}),
    [](const auto& testInfo) { return testInfo.param.name; });

// --- Fingerprint ------------------------------------------------------------

// sha256sum over exactly the given bytes, computed outside the agent's code.
std::string externalSha256(const std::string& text) {
  TempDir dir;
  std::string path = dir.write("line", text);
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[65] = {};
  // sha256sum prints 64 hex digits and then the file name, so reading stops after the digest. If
  // the command fails, the shorter result makes the comparison fail.
  size_t n = fread(buf, 1, 64, p);
  pclose(p);
  return std::string(buf, n);
}

struct FingerprintCase {
  std::string name;
  // nullopt drops the host together with its separator, whereas "" keeps the separator:
  // "|linux|amd64|id".
  std::optional<std::string> host;
  std::string machineID;
  std::string wantLine;
};

void PrintTo(const FingerprintCase& c, std::ostream* os) { *os << c.name; }

class FingerprintTest : public ::testing::TestWithParam<FingerprintCase> {};

TEST_P(FingerprintTest, HashesTheIdentityLine) {
  const auto& c = GetParam();
  // Comparing the line separately shows whether a mismatch comes from the joining or from the
  // hashing.
  EXPECT_EQ(identityLine(c.host, c.machineID), c.wantLine);
  EXPECT_EQ(generateMachineFingerprint(c.host, c.machineID), externalSha256(c.wantLine));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FingerprintTest,
    ::testing::Values(
        FingerprintCase{"Everything", "pos-01", "0123abcd", "pos-01|linux|amd64|0123abcd"},
        FingerprintCase{"NoHost", std::nullopt, "0123abcd", "linux|amd64|0123abcd"},
        FingerprintCase{"NoMachineID", "pos-01", "", "pos-01|linux|amd64"},
        FingerprintCase{"Neither", std::nullopt, "", "linux|amd64"},
        FingerprintCase{"EmptyHostIsStillAHost", "", "id", "|linux|amd64|id"},
        FingerprintCase{"Utf8Host", "kasse-\xc3\xa4", "id", "kasse-\xc3\xa4|linux|amd64|id"}),
    [](const auto& testInfo) { return testInfo.param.name; });

// Literal digests pin the fingerprint itself, so a change to the line format or the hash shows up
// here without any external tool.
TEST(Fingerprint, KnownDigests) {
  EXPECT_EQ(generateMachineFingerprint(std::nullopt, ""),
            "b589881ef1c75aa9e52c0a3c4dba465d6260cfe1c3addac8914f9776f6ac8bdd");
  EXPECT_EQ(generateMachineFingerprint("pos-01", "0123456789abcdef0123456789abcdef"),
            "a07a478a8f083665dc6a0401ca02cd29ce5505022d6309faa658c42306e7e261");
}

TEST(Fingerprint, MachineIDFileWithLineFeedGivesTheSameFingerprint) {
  TempDir dir;
  auto withLF = getMachineID(dir.write("a", "0123abcd\n"), dir.file("x"));
  auto without = getMachineID(dir.write("b", "0123abcd"), dir.file("x"));
  EXPECT_EQ(generateMachineFingerprint("h", withLF), generateMachineFingerprint("h", without));
  EXPECT_NE(generateMachineFingerprint("h", withLF), generateMachineFingerprint("h2", withLF));
}

TEST(Fingerprint, OfThisMachineIsStableLowercaseHex) {
  auto a = generateMachineFingerprint();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_EQ(generateMachineFingerprint(), a);
}

// --- Host name and local address ---------------------------------------------

TEST(HostName, MatchesTheKernelsHostName) {
  std::ifstream in("/proc/sys/kernel/hostname");
  std::string kernel;
  if (!std::getline(in, kernel)) GTEST_SKIP() << "no /proc/sys/kernel/hostname";
  auto host = hostName();
  // Must be an ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(*host, kernel);
}

TEST(LocalIP, IsEmptyOrAnIPv4Address) {
  std::string ip = getLocalIP();
  if (ip.empty()) GTEST_SKIP() << "no route towards the internet on this machine";
  in_addr addr{};
  EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &addr), 1) << ip;
  EXPECT_NE(ip, "0.0.0.0");
}

}  // namespace
}  // namespace tolvane
