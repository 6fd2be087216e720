/*
 * Table-driven checks of the agent's command line handling: parseCommandLine turns an argument
 * vector into a ParseOutcome, usageText gives the help text, and resolveAgainst places a
 * configured path under a base directory. Rows of expected results feed one parameterized body per
 * table, which compares the outcome's kind before the options. The cases share no state, so they
 * can run in any order.
 */
#include "agent/proxy/command_line.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using Kind = ParseOutcome::Kind;

// Rows are filled by position, so the field order matters. The body reads config, service and
// version only for Ok rows and error only for Error rows; a Help row is judged by its kind alone.
struct ArgsCase {
  std::vector<std::string> args;
  Kind kind;
  std::string config;
  std::string service;
  bool version;
  std::string error;
};

class ParseArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ParseArgs, Outcome) {
  const ArgsCase& c = GetParam();
  ParseOutcome out = parseCommandLine(c.args);
  // Fatal on a mismatch, because the checks below pick fields by the expected kind; the parser's
  // error text is printed to show why a parse failed.
  ASSERT_EQ(out.kind, c.kind) << out.error;
  if (c.kind == Kind::Ok) {
    EXPECT_EQ(out.options.config, c.config);
    EXPECT_EQ(out.options.service, c.service);
    EXPECT_EQ(out.options.version, c.version);
  }
  if (c.kind == Kind::Error) {
    EXPECT_EQ(out.error, c.error);
  }
}

// A string option takes the next argument or the text after "=", while a switch takes a value only
// after "=". So in {"-version", "-service", "install"} the switch leaves "-service" to be parsed
// as an option of its own. "-config=" sets an empty path instead of falling back to config.ini.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgs,
    ::testing::Values(
        ArgsCase{{}, Kind::Ok, "config.ini", "", false, ""},
        ArgsCase{{"-config", "a.ini"}, Kind::Ok, "a.ini", "", false, ""},
        ArgsCase{{"--config=b.ini", "-service=install"}, Kind::Ok, "b.ini", "install", false, ""},
        ArgsCase{{"-version", "-service", "install"}, Kind::Ok, "config.ini", "install", true, ""},
        ArgsCase{{"-version=false"}, Kind::Ok, "config.ini", "", false, ""},
        ArgsCase{{"--version=T"}, Kind::Ok, "config.ini", "", true, ""},
        ArgsCase{{"-config="}, Kind::Ok, "", "", false, ""},
        // Parsing stops at the first argument that is not an option.
        ArgsCase{{"run", "-version"}, Kind::Ok, "config.ini", "", false, ""},
        ArgsCase{{"-service", "stop", "extra", "-bogus"}, Kind::Ok, "config.ini", "stop", false, ""},
        ArgsCase{{"--", "-version"}, Kind::Ok, "config.ini", "", false, ""},
        ArgsCase{{"-h"}, Kind::Help, "", "", false, ""},
        ArgsCase{{"--help"}, Kind::Help, "", "", false, ""},
        ArgsCase{{"-bogus"}, Kind::Error, "", "", false, "flag provided but not defined: -bogus"},
        ArgsCase{{"-config"}, Kind::Error, "", "", false, "flag needs an argument: -config"},
        ArgsCase{{"-version=maybe"}, Kind::Error, "", "", false,
                 "invalid boolean value \"maybe\" for -version: parse error"},
        ArgsCase{{"---config=x"}, Kind::Error, "", "", false, "bad flag syntax: ---config=x"},
        ArgsCase{{"-=x"}, Kind::Error, "", "", false, "bad flag syntax: -=x"}));

TEST(Usage, ListsTheOptionsAlphabeticallyWithTheConfigDefault) {
  std::string u = usageText();
  // These are offsets into the text, so comparing them checks the listing order.
  auto c = u.find("-config string"), s = u.find("-service string"), v = u.find("-version");
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(c, s);
  EXPECT_LT(s, v);
  EXPECT_NE(u.find("Path to configuration file (default \"config.ini\")"), std::string::npos);
  EXPECT_NE(u.find("Service action: install, uninstall, start, stop, restart"), std::string::npos);
  EXPECT_NE(u.find("Show version information"), std::string::npos);
}

// Unlike in ArgsCase, check and error are compared for every kind: an Error row must expect check
// to be false, and an Ok row an empty error.
struct CheckCase {
  std::vector<std::string> args;
  Kind kind;
  bool check;
  std::string config;
  std::string error;
};

class ParseCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ParseCheck, IsASwitchLikeVersion) {
  const CheckCase& c = GetParam();
  ParseOutcome out = parseCommandLine(c.args);
  ASSERT_EQ(out.kind, c.kind) << out.error;
  EXPECT_EQ(out.options.check, c.check);
  if (c.kind == Kind::Ok) {
    EXPECT_EQ(out.options.config, c.config);
  }
  EXPECT_EQ(out.error, c.error);
}

// In {"-check", "value"} the switch does not consume "value", which ends parsing without an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCheck,
    ::testing::Values(
        CheckCase{{}, Kind::Ok, false, "config.ini", ""},
        CheckCase{{"-check"}, Kind::Ok, true, "config.ini", ""},
        CheckCase{{"--check", "-config", "/etc/tolvane.ini"}, Kind::Ok, true, "/etc/tolvane.ini", ""},
        CheckCase{{"-config=a.ini", "-check=true"}, Kind::Ok, true, "a.ini", ""},
        CheckCase{{"-check=0"}, Kind::Ok, false, "config.ini", ""},
        CheckCase{{"-check=maybe"}, Kind::Error, false, "",
                  "invalid boolean value \"maybe\" for -check: parse error"},
        CheckCase{{"-check", "value"}, Kind::Ok, true, "config.ini", ""}));

TEST(Usage, ListsCheckFirstWithWhatItDoes) {
  std::string u = usageText();
  // The line feed in the pattern requires the name to end its line, with no value type after it as
  // "-config string" has.
  auto k = u.find("-check\n"), c = u.find("-config string");
  ASSERT_NE(k, std::string::npos);
  EXPECT_LT(k, c);
  EXPECT_NE(u.find("exit (0: ready, 1: not ready); writes nothing"), std::string::npos);
}

struct PathCase {
  std::string value;
  std::string resolved;
};

class ResolvePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ResolvePath, AgainstTheExecutableDirectory) {
  EXPECT_EQ(resolveAgainst("/opt/tolvane", GetParam().value), GetParam().resolved);
}

// Relative values are joined to the base and normalized: "./conf//x/../agent.ini" loses the dot,
// the doubled slash and the "x/.." pair, giving /opt/tolvane/conf/agent.ini. An absolute value
// comes back untouched, even with ".." in it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvePath,
    ::testing::Values(PathCase{"config.ini", "/opt/tolvane/config.ini"},
                      PathCase{"", "/opt/tolvane"},
                      PathCase{"../agent.ini", "/opt/agent.ini"},
                      PathCase{"./conf//x/../agent.ini", "/opt/tolvane/conf/agent.ini"},
                      PathCase{"sub/", "/opt/tolvane/sub"},
                      PathCase{"/etc/tolvane/../x.ini", "/etc/tolvane/../x.ini"}));

}  // namespace
}  // namespace tolvane
