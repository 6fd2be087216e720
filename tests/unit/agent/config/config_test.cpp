/*
 * Checks how a configuration is loaded from an INI file and how an agent ID is saved back into
 * one, working on real files in a fresh temporary directory per test. The loading tests write a
 * text, call LoadConfig and compare the record's fields, often with the captured log lines too.
 * The saving tests start from a default record whose configPath is set by hand, call SaveAgentID
 * and compare the file's bytes, its mode and the names left in the directory. Most variations are
 * rows of tables run through one parameterised body, so a new case is usually a new row. Tests
 * that change process-wide state, such as the umask, a resource limit or the mounts, restore it
 * before they assert or confine it to a child process.
 */
#include "agent/config/config.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "support/log_capture.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The three escaped bytes are the UTF-8 form of a dash, and the text must match the logged line
// byte for byte. The %s is a marker that noFileLine replaces; this string is never passed to a
// printf-style function.
constexpr const char* kNoFileLine =
    "No config file found at %s \xE2\x80\x94 using production defaults (portal.tolvane.com)";

// Test names from the cases' own names.
auto caseName = [](const auto& p) { return std::string(p.param.name); };

// Replaces the two characters of %s with the path. The template must keep that marker: without it
// find returns npos and replace throws std::out_of_range.
std::string noFileLine(const std::string& path) {
  std::string line = kNoFileLine;
  line.replace(line.find("%s"), 2, path);
  return line;
}

// Gives each test its own directory, so tests can run in parallel and leave nothing for one
// another. Only the directory exists after SetUp; path is just a name in it until a test creates
// something there.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to be a writable array, not a pointer to a literal, because mkdtemp overwrites the
    // six X characters in place with the name it picked.
    char tmpl[] = "/tmp/tolvane-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/config.ini";
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have taken write permission off the directory, and without it an unprivileged
    // user could not remove the entries inside. Both calls report into ec, so a failed clean-up
    // does not throw out of TearDown.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }

  // Replaces any earlier content. The stream is a temporary that closes at the end of the
  // statement, so the bytes have reached the file before the caller's next line. Binary mode keeps
  // carriage returns as given.
  static void put(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // Returns the bytes unchanged. A file that can't be opened reads as an empty string rather than
  // an error, so comparing with non-empty text also proves that the file is there and readable.
  static std::string get(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Sorted because directory iteration has no defined order. Tests compare the whole list, which
  // exposes a temporary file left beside the configuration.
  std::vector<std::string> dirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Follows symbolic links, as stat does. The mask drops the file type and keeps the permission
  // bits together with set-user-ID, set-group-ID and sticky.
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string dir;
  std::string path;
};

// The expected values are spelled out here instead of being compared with DefaultConfig(), so an
// accidental change of a default fails the tests. An empty configPath is part of the expectation:
// loading does not fill it in.
void expectDefaults(const Config& c) {
  EXPECT_EQ(c.PortalURL, "wss://portal.tolvane.com/ws");
  EXPECT_EQ(c.PortalAPIURL, "https://portal.tolvane.com");
  EXPECT_EQ(c.AgentID, "");
  EXPECT_EQ(c.ReconnectInterval, 10s);
  EXPECT_FALSE(c.ReconnectJitter);
  EXPECT_EQ(c.HeartbeatInterval, 30s);
  EXPECT_EQ(c.ConnectionTimeout, 30s);
  EXPECT_EQ(c.StatusPollInterval, 5s);
  EXPECT_EQ(c.POSBaseURL, "");
  EXPECT_EQ(c.POSBearerToken, "");
  EXPECT_EQ(c.POSPinCode, "");
  EXPECT_EQ(c.POSTimeout, 30s);
  EXPECT_EQ(c.QueueMaxSize, 1000);
  EXPECT_EQ(c.QueueFilePath, "queue.jsonl");
  EXPECT_EQ(c.LogLevel, "INFO");
  EXPECT_EQ(c.LogFile, "tolvane.log");
  EXPECT_TRUE(c.LogToConsole);
  EXPECT_FALSE(c.DebugPOS);
  EXPECT_EQ(c.ServiceName, "Tolvane");
  EXPECT_EQ(c.ServiceDesc, "Tolvane Portal WebSocket Proxy Agent");
  EXPECT_EQ(c.StatusListen, "127.0.0.1:7720");
  EXPECT_EQ(c.configPath, "");
}

// ---- Loading -------------------------------------------------------------------

TEST(DefaultConfig, EveryFieldAtItsDefault) { expectDefaults(DefaultConfig()); }

using LoadConfigTest = TempDir;

// Nothing is created at path here. Comparing the complete list of messages also rules out extra
// lines, such as the ones logged after a successful load.
TEST_F(LoadConfigTest, MissingFileGivesDefaultsAndOneLine) {
  testing::LogCapture log;
  auto cfg = LoadConfig(path);
  ASSERT_NE(cfg, nullptr);
  expectDefaults(*cfg);
  EXPECT_EQ(log.messages(), std::vector<std::string>{noFileLine(path)});
}

struct UnloadableCase {
  // Becomes part of the test's name, so it must be unique within its table and hold only letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  // Puts something at path that exists but can't be loaded as a configuration.
  std::function<void(const std::string& path)> make;
};

// TempDir already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class Unloadable : public TempDir, public ::testing::WithParamInterface<UnloadableCase> {};

// A file that can't be used must look exactly like a missing one, in both the values and the log.
// A half-read file counts as unusable as a whole.
TEST_P(Unloadable, FallsBackToProductionDefaults) {
  GetParam().make(path);
  testing::LogCapture log;
  auto cfg = LoadConfig(path);
  expectDefaults(*cfg);
  EXPECT_EQ(log.messages(), std::vector<std::string>{noFileLine(path)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unloadable,
    ::testing::Values(UnloadableCase{"Directory",
                                     [](const std::string& p) { fs::create_directory(p); }},
                      UnloadableCase{"StrayWord",
                                     [](const std::string& p) {
                                       // The two valid settings before the stray word are the
                                       // point of this row: AgentID must still be empty and
                                       // HeartbeatInterval 30s, not abc and 9s, so nothing read
                                       // before the error may reach the result.
                                       std::ofstream(p)
                                           << "[Portal]\nAgentID = abc\nHeartbeatInterval = 9\n"
                                              "oops\n";
                                     }},
                      UnloadableCase{"UnclosedBacktick",
                                     [](const std::string& p) {
                                       std::ofstream(p) << "[Portal]\nAgentID = `abc\n";
                                     }}),
    caseName);

// An empty file is valid, unlike a missing one: the values are the same defaults, but the log
// reports a load and then the two URLs in effect, the second of them empty.
TEST_F(LoadConfigTest, EmptyFileLogsTheLoadLines) {
  put(path, "");
  testing::LogCapture log;
  auto cfg = LoadConfig(path);
  expectDefaults(*cfg);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Config file loaded: " + path, "Configuration loaded successfully",
                                "Portal URL: wss://portal.tolvane.com/ws", "POS Base URL: "}));
}

// Non-default values throughout, so that a key which is ignored or stored in the wrong field shows
// up. Several also exercise the syntax: backticks protect # and ; in the token, double quotes are
// stripped from the level, 0x10 is read as 16, and the unquoted ; in the description starts a
// comment, leaving "Front desk".
TEST_F(LoadConfigTest, FullFileFillsEveryField) {
  put(path,
      "[Portal]\n"
      "URL = ws://127.0.0.1:9000/ws\n"
      "APIURL = http://127.0.0.1:9000\n"
      "AgentID = agent-1\n"
      "ReconnectInterval = 7\n"
      "HeartbeatInterval = 11\n"
      "ConnectionTimeout = 12\n"
      "StatusPollInterval = 2\n"
      "[POS]\n"
      "BaseURL = http://pos:8080\n"
      "BearerToken = `tok#;en`\n"
      "PinCode = 1234\n"
      "Timeout = 3\n"
      "[Queue]\n"
      "MaxSize = 0x10\n"
      "FilePath = /var/q.jsonl\n"
      "[Logging]\n"
      "Level = \"DEBUG\"\n"
      "File = a.log\n"
      "Console = no\n"
      "DebugPOS = yes\n"
      "[Service]\n"
      "Name = Svc\n"
      "Description = Front desk; shop 1\n");
  testing::LogCapture log;
  auto c = LoadConfig(path);
  EXPECT_EQ(c->PortalURL, "ws://127.0.0.1:9000/ws");
  EXPECT_EQ(c->PortalAPIURL, "http://127.0.0.1:9000");
  EXPECT_EQ(c->AgentID, "agent-1");
  EXPECT_EQ(c->ReconnectInterval, 7s);
  EXPECT_EQ(c->HeartbeatInterval, 11s);
  EXPECT_EQ(c->ConnectionTimeout, 12s);
  EXPECT_EQ(c->StatusPollInterval, 2s);
  EXPECT_EQ(c->POSBaseURL, "http://pos:8080");
  EXPECT_EQ(c->POSBearerToken, "tok#;en");
  EXPECT_EQ(c->POSPinCode, "1234");
  EXPECT_EQ(c->POSTimeout, 3s);
  EXPECT_EQ(c->QueueMaxSize, 16);
  EXPECT_EQ(c->QueueFilePath, "/var/q.jsonl");
  EXPECT_EQ(c->LogLevel, "DEBUG");
  EXPECT_EQ(c->LogFile, "a.log");
  EXPECT_FALSE(c->LogToConsole);
  EXPECT_TRUE(c->DebugPOS);
  EXPECT_EQ(c->ServiceName, "Svc");
  EXPECT_EQ(c->ServiceDesc, "Front desk");
  // Loading doesn't record where the file was, so a caller that wants to save later has to set
  // configPath itself, as SaveAgentIDTest does.
  EXPECT_EQ(c->configPath, "");
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "Config file loaded: " + path, "Configuration loaded successfully",
                "Portal URL: ws://127.0.0.1:9000/ws", "POS Base URL: http://pos:8080"}));
}

// Single-field cases: the file text and a check of the loaded record.
struct FieldCase {
  const char* name;
  std::string text;
  // Receives the loaded record and does its own expectations, so a row can check one field or
  // several.
  std::function<void(const Config&)> check;
};

class LoadField : public TempDir, public ::testing::WithParamInterface<FieldCase> {};

// The log isn't captured or checked here; rows that depend on a warning belong in the duration
// table below.
TEST_P(LoadField, ReadsAsTheKeyTableSays) {
  put(path, GetParam().text);
  auto cfg = LoadConfig(path);
  GetParam().check(*cfg);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, LoadField,
    ::testing::Values(
        FieldCase{"LowerCaseSectionIsAbsent", "[portal]\nURL = ws://x\nAgentID = a\n",
                  [](const Config& c) {
                    // Section names are case-sensitive: [portal] is another section, so its URL
                    // and AgentID are not picked up.
                    EXPECT_EQ(c.PortalURL, "wss://portal.tolvane.com/ws");
                    EXPECT_EQ(c.AgentID, "");
                  }},
        FieldCase{"ConsoleCapitalYIsDefault", "[Logging]\nConsole = Y\nDebugPOS = N\n",
                  [](const Config& c) {
                    EXPECT_TRUE(c.LogToConsole);
                    EXPECT_FALSE(c.DebugPOS);
                  }},
        FieldCase{"ReconnectJitterOn", "[Portal]\nReconnectJitter = on\n",
                  [](const Config& c) { EXPECT_TRUE(c.ReconnectJitter); }},
        FieldCase{"ReconnectJitterYes", "[Portal]\nReconnectJitter = yes ; spread\n",
                  [](const Config& c) { EXPECT_TRUE(c.ReconnectJitter); }},
        FieldCase{"ReconnectJitterOff", "[Portal]\nReconnectJitter = off\n",
                  [](const Config& c) { EXPECT_FALSE(c.ReconnectJitter); }},
        // Like every flag: a word outside the lists, or nothing, is the default.
        FieldCase{"ReconnectJitterCapitalYIsDefault", "[Portal]\nReconnectJitter = Y\n",
                  [](const Config& c) { EXPECT_FALSE(c.ReconnectJitter); }},
        FieldCase{"ReconnectJitterEmptyIsDefault", "[Portal]\nReconnectJitter =\n",
                  [](const Config& c) { EXPECT_FALSE(c.ReconnectJitter); }},
        FieldCase{"ReconnectJitterInOtherSectionIsIgnored", "[Queue]\nReconnectJitter = on\n",
                  [](const Config& c) { EXPECT_FALSE(c.ReconnectJitter); }},
        FieldCase{"DescriptionInBackticks", "[Service]\nDescription = `Front desk; shop 1`\n",
                  [](const Config& c) { EXPECT_EQ(c.ServiceDesc, "Front desk; shop 1"); }},
        FieldCase{"EmptyURLTakesDefaultEmptyAgentIDStaysEmpty",
                  "[Portal]\nURL =\nAPIURL = \"\"\nAgentID =\n",
                  [](const Config& c) {
                    // For the two URLs an empty value counts as absent, whether it is written bare
                    // or as a pair of quotes.
                    EXPECT_EQ(c.PortalURL, "wss://portal.tolvane.com/ws");
                    EXPECT_EQ(c.PortalAPIURL, "https://portal.tolvane.com");
                    EXPECT_EQ(c.AgentID, "");
                  }},
        FieldCase{"DuplicateKeyTakesLastValue", "[Portal]\nAgentID = one\nAgentID = two\n",
                  [](const Config& c) { EXPECT_EQ(c.AgentID, "two"); }},
        FieldCase{"ReferenceToDefaultSection", "id = from-top\n[Portal]\nAgentID = %(id)s\n",
                  [](const Config& c) { EXPECT_EQ(c.AgentID, "from-top"); }},
        FieldCase{"DefaultSectionIsNotASettingSource", "URL = ws://top\n[DEFAULT]\nName = x\n",
                  [](const Config& c) {
                    // A key above the first header belongs to the default section. It can be named
                    // in a %(...)s reference, as the row before shows, but it doesn't stand in for
                    // a key missing from [Portal] or [Service].
                    EXPECT_EQ(c.PortalURL, "wss://portal.tolvane.com/ws");
                    EXPECT_EQ(c.ServiceName, "Tolvane");
                  }},
        FieldCase{"CrLfReadsTheSame",
                  "\xEF\xBB\xBF[Portal]\r\nAgentID = a1\r\n[Queue]\r\nMaxSize = -5\r\n",
                  [](const Config& c) {
                    // The file starts with a UTF-8 byte order mark and ends its lines with CR LF.
                    // Getting a1 shows that the mark doesn't hide the first header and that the
                    // carriage return isn't kept in the value.
                    EXPECT_EQ(c.AgentID, "a1");
                    // A negative size is an integer like any other and passes through loading
                    // unchanged; only text that isn't an integer gives the default.
                    EXPECT_EQ(c.QueueMaxSize, -5);
                  }},
        FieldCase{"BadQueueSizeIsDefault", "[Queue]\nMaxSize = 10 items\n",
                  [](const Config& c) { EXPECT_EQ(c.QueueMaxSize, 1000); }},
        // Unlike the "text with default" keys, an empty Listen is kept: it
        // turns the status server off.
        FieldCase{"StatusListenAbsentIsLoopbackDefault", "[Status]\n",
                  [](const Config& c) { EXPECT_EQ(c.StatusListen, "127.0.0.1:7720"); }},
        FieldCase{"StatusListenEmptyTurnsItOff", "[Status]\nListen =\n",
                  [](const Config& c) { EXPECT_EQ(c.StatusListen, ""); }},
        FieldCase{"StatusListenAsWritten", "[Status]\nListen = [::1]:9100 ; local only\n",
                  [](const Config& c) { EXPECT_EQ(c.StatusListen, "[::1]:9100"); }}),
    caseName);

// ---- Durations -----------------------------------------------------------------

struct DurationCase {
  const char* name;
  std::string text;
  // A pointer to member, so that one test body can check whichever duration the row is about.
  Duration Config::*field;
  Duration want;
  // May be just the beginning of the line, since the test searches for it as a substring. It must
  // not be null, because its first character is read to tell whether a warning is expected.
  const char* warning;  // expected "WARNING: ..." line, or "" for none
};

class LoadDuration : public TempDir, public ::testing::WithParamInterface<DurationCase> {};

// Checks the number of warnings as well as the text, so that a bad value is reported once and an
// accepted one not at all.
TEST_P(LoadDuration, SettlesOddValues) {
  const auto& c = GetParam();
  put(path, c.text);
  testing::LogCapture log;
  auto cfg = LoadConfig(path);
  // The parentheses are needed because cfg is a smart pointer: it is dereferenced first, then the
  // row's member pointer is applied to the record.
  EXPECT_EQ((*cfg).*c.field, c.want);
  if (*c.warning) {
    EXPECT_EQ(log.count("WARNING: "), 1u) << log.dump();
    EXPECT_TRUE(log.contains(c.warning)) << log.dump();
  } else {
    EXPECT_EQ(log.count("WARNING: "), 0u) << log.dump();
  }
}

// Durations count nanoseconds in 64 bits, up to 9223372036854775807. So 9223372036 seconds still
// fits and 9223372037 doesn't. The heartbeat and the status poll are periods and must be positive;
// the timeouts and the reconnect interval keep zero or negative values as written. A value that
// isn't an integer, such as 45s, gives the default without a warning, while 010 is octal and gives
// 8 seconds.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadDuration,
    ::testing::Values(
        DurationCase{"Hex", "[Portal]\nHeartbeatInterval = 0x1E\n", &Config::HeartbeatInterval, 30s,
                     ""},
        DurationCase{"Octal", "[Portal]\nHeartbeatInterval = 010\n", &Config::HeartbeatInterval, 8s,
                     ""},
        DurationCase{"UnitIsDefault", "[Portal]\nHeartbeatInterval = 45s\n",
                     &Config::HeartbeatInterval, 30s, ""},
        DurationCase{"ZeroHeartbeatIsDefault", "[Portal]\nHeartbeatInterval = 0\n",
                     &Config::HeartbeatInterval, 30s,
                     "WARNING: Portal.HeartbeatInterval = 0 ignored (the period must be "
                     "positive), using the default 30s"},
        DurationCase{"NegativePollIsDefault", "[Portal]\nStatusPollInterval = -2\n",
                     &Config::StatusPollInterval, 5s,
                     "WARNING: Portal.StatusPollInterval = -2 ignored (the period must be "
                     "positive), using the default 5s"},
        DurationCase{"OverflowIsDefault", "[Portal]\nConnectionTimeout = 9223372037\n",
                     &Config::ConnectionTimeout, 30s,
                     "WARNING: Portal.ConnectionTimeout = 9223372037 ignored (too large for a "
                     "duration), using the default 30s"},
        DurationCase{"NegativeOverflowIsDefault", "[POS]\nTimeout = -0x7fffffffffffffff\n",
                     &Config::POSTimeout, 30s, "WARNING: POS.Timeout = -0x7fffffffffffffff"},
        DurationCase{"LargestThatFits", "[Portal]\nReconnectInterval = 9223372036\n",
                     &Config::ReconnectInterval, 9223372036s, ""},
        DurationCase{"ZeroTimeoutKept", "[Portal]\nConnectionTimeout = 0\n",
                     &Config::ConnectionTimeout, 0s, ""},
        DurationCase{"NegativePOSTimeoutKept", "[POS]\nTimeout = -1\n", &Config::POSTimeout, -1s,
                     ""},
        DurationCase{"NegativeReconnectKept", "[Portal]\nReconnectInterval = -3\n",
                     &Config::ReconnectInterval, -3s, ""}),
    caseName);

// ---- Saving the agent ID -------------------------------------------------------

constexpr const char* kNewFile =
    "[Portal]\n"
    "AgentID = abc-123\n"
    "URL     = wss://portal.tolvane.com/ws\n"
    "APIURL  = https://portal.tolvane.com\n";

// Sets up a record ready for saving while no file exists yet; tests that need one write it
// themselves.
class SaveAgentIDTest : public TempDir {
 protected:
  // The base SetUp has to run first, because it creates the directory and fills in path, which is
  // copied into the record here.
  void SetUp() override {
    TempDir::SetUp();
    cfg = DefaultConfig();
    cfg.configPath = path;
  }
  Config cfg;
};

// An empty configPath makes saving a successful no-op: the call reports no error, yet the ID isn't
// stored in the record either. A failed save differs, since it does leave the new ID in memory.
TEST_F(SaveAgentIDTest, EmptyPathChangesNothing) {
  cfg.configPath.clear();
  testing::LogCapture log;
  ASSERT_TRUE(cfg.SaveAgentID("abc-123").has_value());
  EXPECT_EQ(cfg.AgentID, "");
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(dirEntries().empty());
}

TEST_F(SaveAgentIDTest, NoFileCreatesPortalSection) {
  // With this mask a file created with the usual mode 0666 ends up as 0640, which is checked
  // below. The mask belongs to the whole process, so it is put back right after the save, before
  // an ASSERT can leave the function early.
  const mode_t oldMask = ::umask(027);
  testing::LogCapture log;
  auto st = cfg.SaveAgentID("abc-123");
  ::umask(oldMask);
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(cfg.AgentID, "abc-123");
  EXPECT_EQ(get(path), kNewFile);
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Agent ID saved to " + path});
  // The finished file must be alone in the directory, with no temporary left over.
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"config.ini"});
  // Loads the file again to show that the written text is not only as expected but also readable
  // by the loader.
  EXPECT_EQ(LoadConfig(path)->AgentID, "abc-123");
}

// The URLs written into a new file come from the record, not from built-in defaults. The keys are
// padded to the longest name, here the seven letters of AgentID, so the equals signs line up.
TEST_F(SaveAgentIDTest, UsesTheURLsInEffect) {
  cfg.PortalURL = "ws://local/ws";
  cfg.PortalAPIURL = "http://local";
  ASSERT_TRUE(cfg.SaveAgentID("x").has_value());
  EXPECT_EQ(get(path), "[Portal]\nAgentID = x\nURL     = ws://local/ws\nAPIURL  = http://local\n");
}

struct RewriteCase {
  const char* name;
  std::string before;
  std::string after;
};

class SaveRewrite : public SaveAgentIDTest, public ::testing::WithParamInterface<RewriteCase> {};

// The record holds the default URLs, while several rows have others in the file. Those in the file
// must survive; the record's are used only where the file has none or an empty one.
TEST_P(SaveRewrite, KeepsTheRestOfTheFile) {
  put(path, GetParam().before);
  auto st = cfg.SaveAgentID("abc-123");
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(get(path), GetParam().after);
}

// Existing keys keep their place and missing ones are appended to [Portal], or the whole section
// goes at the end of the file. The output is normalised: CR LF becomes LF, each section is aligned
// to its own longest key, and quotes remain only where the value needs them, so "DEBUG" loses them
// and `a#b` keeps its backticks. References stay as written, because expanding %(api)s would
// freeze its present value.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveRewrite,
    ::testing::Values(
        RewriteCase{"AppendsAgentIDKeepingOtherSections",
                    "[Logging]\r\nLevel = \"DEBUG\"\r\n\r\n[Portal]\r\nURL = ws://p/ws\r\n"
                    "APIURL = http://p\r\nStatusPollInterval = 5\r\n[POS]\r\n"
                    "BearerToken = `a#b`\r\n",
                    "[Logging]\nLevel = DEBUG\n\n"
                    "[Portal]\n"
                    "URL                = ws://p/ws\n"
                    "APIURL             = http://p\n"
                    "StatusPollInterval = 5\n"
                    "AgentID            = abc-123\n\n"
                    "[POS]\nBearerToken = `a#b`\n"},
        RewriteCase{"ReplacesAgentIDInPlace",
                    "[Portal]\nAgentID = old\nURL = ws://p/ws\nAPIURL = http://p\n",
                    "[Portal]\nAgentID = abc-123\nURL     = ws://p/ws\nAPIURL  = http://p\n"},
        RewriteCase{"EmptyURLGetsTheDefault", "[Portal]\nURL =\nAPIURL = \"\"\n",
                    "[Portal]\n"
                    "URL     = wss://portal.tolvane.com/ws\n"
                    "APIURL  = https://portal.tolvane.com\n"
                    "AgentID = abc-123\n"},
        RewriteCase{"ReferencesWrittenUnexpanded", "api = http://p\n[Portal]\nAPIURL = %(api)s\n",
                    "api = http://p\n\n"
                    "[Portal]\n"
                    "APIURL  = %(api)s\n"
                    "AgentID = abc-123\n"
                    "URL     = wss://portal.tolvane.com/ws\n"},
        RewriteCase{"PortalAddedAtTheEnd", "[Queue]\nMaxSize = 5\n",
                    std::string("[Queue]\nMaxSize = 5\n\n") + kNewFile},
        RewriteCase{"CommentsMoveAboveTheirKey",
                    "#Agent settings\n[Portal] ;main\nAgentID = old   ;  set by the agent\n"
                    "# trailing\n",
                    "# Agent settings\n; main\n[Portal]\n; set by the agent\n"
                    "AgentID = abc-123\n"
                    "URL     = wss://portal.tolvane.com/ws\n"
                    "APIURL  = https://portal.tolvane.com\n"}),
    caseName);

TEST_F(SaveAgentIDTest, KeepsPermissionBits) {
  put(path, "[Portal]\nAgentID = old\n");
  // An unusual mode on purpose: a newly created file would hardly get 0604 from a common umask, so
  // finding it afterwards shows that the old bits were carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_TRUE(cfg.SaveAgentID("abc-123").has_value());
  EXPECT_EQ(modeOf(path), 0604u);
}

// Saving through a link must change the file it points to. Replacing the link itself would leave
// the real file stale, so both the link and the target's content are checked.
TEST_F(SaveAgentIDTest, ReplacesTheTargetOfASymlink) {
  fs::create_directory(dir + "/real");
  const std::string target = dir + "/real/agent.ini";
  put(target, "[Queue]\nMaxSize = 5\n");
  // The link's text is relative and is resolved from the directory holding the link, not from the
  // process's working directory.
  fs::create_symlink("real/agent.ini", path);
  auto st = cfg.SaveAgentID("abc-123");
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(get(target), std::string("[Queue]\nMaxSize = 5\n\n") + kNewFile);
}

struct UntouchedCase {
  const char* name;
  std::function<void(const std::string& path)> make;
  // A fragment expected somewhere in the message after the common prefix, so the row needn't
  // repeat the path.
  const char* error;
};

class SaveRefused : public SaveAgentIDTest, public ::testing::WithParamInterface<UntouchedCase> {};

TEST_P(SaveRefused, LeavesTheFileAlone) {
  GetParam().make(path);
  // Content can be compared only for a regular file; in the directory row there are no bytes to
  // read, and the check is limited to the error and the names.
  const bool isFile = fs::is_regular_file(path);
  const std::string before = isFile ? get(path) : "";
  testing::LogCapture log;
  auto st = cfg.SaveAgentID("abc-123");
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(st.error().message.rfind("failed to save config: ", 0), 0u) << st.error();
  EXPECT_NE(st.error().message.find(GetParam().error), std::string::npos) << st.error();
  // The new ID stays in memory although it could not be saved, so the running agent can still use
  // it.
  EXPECT_EQ(cfg.AgentID, "abc-123");
  if (isFile) {
    EXPECT_EQ(get(path), before);
  }
  EXPECT_FALSE(log.contains("Agent ID saved"));
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"config.ini"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveRefused,
    ::testing::Values(UntouchedCase{"Malformed",
                                    [](const std::string& p) {
                                      // The CR LF line ends would be normalised by any rewrite, so
                                      // the byte comparison notices even a save that kept all the
                                      // content. The stray word is on the fourth line, the number
                                      // expected in the error.
                                      std::ofstream(p)
                                          << "# keep me\r\n[Portal]\r\nURL = ws://p\r\nstray\r\n";
                                    },
                                    "line 4: key line without"},
                      UntouchedCase{"Directory",
                                    [](const std::string& p) {
                                      fs::create_directory(p);
                                      std::ofstream(p + "/inner") << "x";
                                    },
                                    "Is a directory"}),
    caseName);

// A writable config.ini in a directory that takes no new files (a
// read-only mount; or permissions, which do not bind root) is written in
// place. Set up for real in a private mount namespace: the directory is
// mounted read-only and the file, kept elsewhere, is mounted read-write over
// its name, so only the file can be written, as on a read-only system
// partition with a writable config file mounted in.
TEST_F(SaveAgentIDTest, ReadOnlyDirectoryWritableFileIsWrittenInPlace) {
  const std::string roDir = dir + "/ro", real = dir + "/rw.ini", named = roDir + "/config.ini";
  fs::create_directory(roDir);
  // A bind mount of a file needs an existing file to cover, and it must be made now, before the
  // directory becomes read-only. It is left empty so that its size can later show whether the
  // write went to the mounted file.
  put(named, "");
  put(real, "[Portal]\nAgentID = old\n");
  // Exit codes tell the parent what happened: 0 and 1 are the result of the save, 77 means the
  // mounts could not be set up, and 78 that the read-only directory did not refuse a new file.
  constexpr int kSkip = 77;
  // The mounts are made in a child so that the test process keeps its own view of the file system
  // and the mounts disappear when the child ends. The child leaves through _exit, which skips exit
  // handlers and keeps it from running on into the rest of the test program.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters. Making the tree private first stops the new mounts from spreading to the
    // parent's namespace. The directory is then bound onto itself, since only a mount point can be
    // remounted read-only. The file is bound last, as a mount of its own, so the read-only flag of
    // the directory doesn't apply to it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(roDir.c_str(), roDir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, roDir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
        ::mount(real.c_str(), named.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(kSkip);
    // The set-up must really refuse new files beside config.ini.
    if (::open((roDir + "/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600) >= 0 || errno != EROFS)
      ::_exit(kSkip + 1);
    // Changes the child's copy of the record only; the parent sees the result through the exit
    // code and the file.
    cfg.configPath = named;
    ::_exit(cfg.SaveAgentID("abc-123") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Only a set-up that isn't permitted here skips the test. A probe that wasn't refused exits with
  // 78 and fails the next assertion.
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "SaveAgentID failed (or the probe was not refused)";
  // Read through the original name, outside the child's mounts, which shows that the write reached
  // the real file.
  EXPECT_EQ(get(real), "[Portal]\nAgentID = abc-123\nURL     = wss://portal.tolvane.com/ws\n"
                       "APIURL  = https://portal.tolvane.com\n");
  EXPECT_EQ(fs::file_size(named), 0u);  // the placeholder under the mount
}

// Root ignores permission bits, so this one can only run unprivileged.
TEST_F(SaveAgentIDTest, ReadOnlyDirectoryByPermissionsIsWrittenInPlace) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  put(path, "[Portal]\nAgentID = old\n");
  // Without write permission on the directory no new entry can be created in it, while the file's
  // own mode still allows writing. TearDown gives the owner the permission back.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  auto st = cfg.SaveAgentID("abc-123");
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(get(path), "[Portal]\nAgentID = abc-123\nURL     = wss://portal.tolvane.com/ws\n"
                       "APIURL  = https://portal.tolvane.com\n");
}

// The file can be written but not read. Saving must stop there, because overwriting it would lose
// settings that could not be read.
TEST_F(SaveAgentIDTest, UnreadableFileIsLeftAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  put(path, "[Portal]\nAgentID = old\n");
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
  auto st = cfg.SaveAgentID("abc-123");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("Permission denied"), std::string::npos) << st.error();
  // Reading has to be allowed again before the comparison, or get would return an empty string and
  // the check would fail whatever the file holds.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(get(path), "[Portal]\nAgentID = old\n");
}

// A write that fails part-way (here: the file-size limit, which binds root
// too) leaves the old file whole and no temporary file behind.
TEST_F(SaveAgentIDTest, FailedWriteKeepsOldFile) {
  const std::string before = "[Portal]\nAgentID = old\n";
  put(path, before);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write fails with an error that the code can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again without privileges. The old file has
  // 23 bytes and the new text is longer still, so 16 bytes stop the write part-way. Both the limit
  // and the signal handler are restored before the assertions, which may themselves write output
  // to a file.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = cfg.SaveAgentID("abc-123");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message.rfind("failed to save config: write ", 0), 0u) << st.error();
  EXPECT_EQ(get(path), before);
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"config.ini"});
  // As with a refused save, the ID is kept in memory even though the file still holds the old one.
  EXPECT_EQ(cfg.AgentID, "abc-123");
}

// Saving doesn't create missing parent directories. The prefix shows that it fails at creating the
// file, not at reading the absent old one, which counts as having no configuration yet.
TEST_F(SaveAgentIDTest, MissingDirectoryFails) {
  cfg.configPath = dir + "/nope/config.ini";
  auto st = cfg.SaveAgentID("abc-123");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message.rfind("failed to save config: create ", 0), 0u) << st.error();
}

}  // namespace
}  // namespace tolvane
