#include "agent/proxy/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "agent/config/config.h"
#include "agent/posclient/pos_client.h"
#include "agent/proxy/command_line.h"
#include "agent/proxy/terminal_choice.h"
#include "agent/proxy/unit_sandbox.h"
#include "agent/registration/portal_client.h"
#include "agent/status/server.h"
#include "agent/version.h"
#include "platform/core/files.h"
#include "platform/core/format.h"
#include "platform/core/log.h"
#include "platform/ini/ini.h"
#include "platform/proxyurl/proxy_url.h"
#include "platform/url/url.h"
#include "platform/websocket/websocket.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Stands in when ConnectionTimeout is zero or negative, so the portal probe runs with a positive
// limit.
constexpr Duration kDefaultDialLimit = std::chrono::seconds(30);

// How fromFile judges the raw text. Text, Secret, Listen and Proxy count an empty value as the
// file's own; the other kinds take empty as "use the default". Seconds and Period differ in one
// point: "0" passes as Seconds but is a problem as Period.
enum class Kind { Text, TextOr, Secret, Seconds, Period, Count, Flag, Listen, Proxy };

// One row per known key. A row makes the key appear in the report and makes unknownNames accept
// it, so a key without a row is reported as ignored by the agent.
struct Setting {
  const char* section;
  const char* key;
  Kind kind;
  // The effective value as the agent holds it, for display.
  std::function<std::string(const Config&)> shown;
};

std::string seconds(Duration d) { return formatDuration(d); }

const std::vector<Setting>& settings() {
  static const std::vector<Setting> table = {
      {"Portal", "URL", Kind::TextOr, [](const Config& c) { return c.PortalURL; }},
      {"Portal", "APIURL", Kind::TextOr, [](const Config& c) { return c.PortalAPIURL; }},
      {"Portal", "AgentID", Kind::Text,
       [](const Config& c) { return c.AgentID.empty() ? std::string("(none: the agent registers at its first start)") : c.AgentID; }},
      {"Portal", "Proxy", Kind::Proxy, [](const Config& c) -> std::string {
         if (c.PortalProxy.empty()) return "(none: direct connection)";
         auto p = ProxyURL::Parse(c.PortalProxy);
         return p ? p->Redacted() : RedactProxyText(c.PortalProxy);
       }},
      {"Portal", "ReconnectInterval", Kind::Seconds,
       [](const Config& c) { return seconds(c.ReconnectInterval); }},
      {"Portal", "ReconnectJitter", Kind::Flag,
       [](const Config& c) { return std::string(c.ReconnectJitter ? "true" : "false"); }},
      {"Portal", "HeartbeatInterval", Kind::Period,
       [](const Config& c) { return seconds(c.HeartbeatInterval); }},
      {"Portal", "ConnectionTimeout", Kind::Seconds,
       [](const Config& c) { return seconds(c.ConnectionTimeout); }},
      {"Portal", "StatusPollInterval", Kind::Period,
       [](const Config& c) { return seconds(c.StatusPollInterval); }},
      {"POS", "BaseURL", Kind::Text,
       [](const Config& c) { return c.POSBaseURL.empty() ? std::string("(none: the portal's terminal is used)") : c.POSBaseURL; }},
      {"POS", "BearerToken", Kind::Secret,
       [](const Config& c) { return std::string(c.POSBearerToken.empty() ? "not set" : "set"); }},
      {"POS", "PinCode", Kind::Secret,
       [](const Config& c) { return std::string(c.POSPinCode.empty() ? "not set" : "set"); }},
      {"POS", "Timeout", Kind::Seconds, [](const Config& c) { return seconds(c.POSTimeout); }},
      {"Queue", "MaxSize", Kind::Count, [](const Config& c) { return std::to_string(c.QueueMaxSize); }},
      {"Queue", "FilePath", Kind::TextOr, [](const Config& c) { return c.QueueFilePath; }},
      {"Logging", "Level", Kind::TextOr, [](const Config& c) { return c.LogLevel; }},
      {"Logging", "File", Kind::TextOr, [](const Config& c) { return c.LogFile; }},
      {"Logging", "Console", Kind::Flag,
       [](const Config& c) { return std::string(c.LogToConsole ? "true" : "false"); }},
      {"Logging", "DebugPOS", Kind::Flag,
       [](const Config& c) { return std::string(c.DebugPOS ? "true" : "false"); }},
      {"Service", "Name", Kind::TextOr, [](const Config& c) { return c.ServiceName; }},
      {"Service", "Description", Kind::TextOr, [](const Config& c) { return c.ServiceDesc; }},
      {"Status", "Listen", Kind::Listen,
       [](const Config& c) { return c.StatusListen.empty() ? std::string("(off)") : c.StatusListen; }},
  };
  return table;
}

// Sets the order of the printed sections and which sections count as known. A section used in
// settings() but absent here would have its rows left out and be reported as unknown.
const std::vector<std::string>& sectionNames() {
  static const std::vector<std::string> names = {"Portal", "POS", "Queue", "Logging", "Service",
                                                 "Status"};
  return names;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for a negative char, which a non-ASCII byte can
  // be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The cast cuts off fractions, so 1.9 ms prints as "1 ms".
std::string millis(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Text as the report prints it: a control character (a value can hold any,
// and a terminal would act on them) as \t, \n, \r or \xHH.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

struct Report {
  std::FILE* out;
  std::vector<std::string> problems;
  int failedTests = 0;

  void line(const std::string& text) { std::fprintf(out, "%s\n", printable(text).c_str()); }
  void problem(std::string text) { problems.push_back(std::move(text)); }

  // One connection test: name, outcome, time, what was tried and found.
  void test(std::string_view name, std::string_view outcome, std::optional<Duration> took,
            const std::string& detail) {
    if (outcome == "FAILED") ++failedTests;
    std::string time = took ? millis(*took) : "";
    std::fprintf(out, "  %-12s %-8s %8s  %s\n", std::string(name).c_str(),
                 std::string(outcome).c_str(), time.c_str(), printable(detail).c_str());
  }
};

// Whether the setting's value came from the file; adds a problem when the
// file's value is one the agent replaces by the default.
bool fromFile(const Setting& s, const std::optional<std::string>& raw, const Config& cfg,
              Report& r) {
  // A key missing from the file is no problem; it simply shows as "default".
  if (!raw) return false;
  // Built for every kind, so for a Secret it holds the token or PIN itself. Those kinds return
  // below without using it; a new message for them must not include it.
  const std::string where = Sprintf("[%s] %s = %s", s.section, s.key, *raw);
  switch (s.kind) {
    case Kind::Text:
    case Kind::Secret:
    case Kind::Proxy:
    case Kind::Listen:
      return true;
    case Kind::TextOr:
      return !raw->empty();
    case Kind::Count: {
      if (raw->empty()) return false;
      if (!ini::parseInteger(*raw)) {
        r.problem(Sprintf("%s: not a whole number; the agent uses the default %s", where,
                          s.shown(cfg)));
        return false;
      }
      return true;
    }
    case Kind::Seconds:
    case Kind::Period: {
      if (raw->empty()) return false;
      auto n = ini::parseInteger(*raw);
      if (!n) {
        r.problem(Sprintf("%s: not a whole number of seconds (no unit, no blank); the agent "
                          "uses the default %s",
                          where, s.shown(cfg)));
        return false;
      }
      // The number may be a valid integer and still not fit a Duration, hence a second check with
      // its own message.
      auto d = secondsToDuration(*n);
      if (!d) {
        r.problem(Sprintf("%s: too large for a duration; the agent uses the default %s", where,
                          s.shown(cfg)));
        return false;
      }
      if (s.kind == Kind::Period && *d <= Duration::zero()) {
        r.problem(Sprintf("%s: a period must be positive; the agent uses the default %s", where,
                          s.shown(cfg)));
        return false;
      }
      return true;
    }
    case Kind::Flag: {
      if (raw->empty()) return false;
      if (!ini::parseFlag(*raw)) {
        r.problem(Sprintf("%s: not a yes/no word (true, false, yes, no, on, off, 1, 0); the "
                          "agent uses the default %s",
                          where, s.shown(cfg)));
        return false;
      }
      return true;
    }
  }
  // Each Kind returns inside the switch; this line gives a value for the path after it.
  return false;
}

// A URL the agent can use: one of the schemes, and a host.
void checkURL(Report& r, const char* section, const char* key, const std::string& text,
              std::initializer_list<std::string_view> schemes, std::string_view example) {
  const std::string where = Sprintf("[%s] %s = %s", section, key, text);
  auto u = url::Read(text);
  if (!u && text.find("://") != std::string::npos) {
    r.problem(Sprintf("%s: not a URL the agent can read (write it as %s)", where, example));
    return;
  }
  if (!u || u->scheme.empty() || !u->hasAuthority) {
    r.problem(Sprintf("%s: no scheme (write it as %s)", where, example));
    return;
  }
  const std::string scheme = u->lowerScheme();
  bool known = false;
  for (auto s : schemes) known = known || scheme == s;
  if (!known) {
    r.problem(Sprintf("%s: the scheme must be %s, not %s (write it as %s)", where,
                      std::string(*schemes.begin()) + " or " + std::string(*(schemes.begin() + 1)),
                      scheme, example));
    return;
  }
  if (u->host.empty()) r.problem(Sprintf("%s: no host (write it as %s)", where, example));
}

// Whether the agent could create or rewrite the file at path.
std::optional<std::string> unwritable(const std::string& path) {
  // Returns the reason the file cannot be written, or nullopt. It asks about permissions and
  // creates nothing. An existing file has to pass its own check and the directory's; when stat
  // fails, the directory alone decides.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Sprintf("%s is a directory", path);
    // AT_EACCESS tests the effective user and group, the ones that opening a file goes by; by
    // default the real ones are tested.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
      return Sprintf("%s is not writable: %s", path, std::strerror(errno));
  }
  std::string dir = fs::path(path).parent_path().string();
  // A bare name such as "queue.dat" has no parent path, so the current directory is checked.
  if (dir.empty()) dir = ".";
  if (::stat(dir.c_str(), &st) != 0)
    return Sprintf("directory %s: %s", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Sprintf("%s is not a directory", dir);
  // Creating an entry in a directory takes search permission as well as write permission.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return Sprintf("directory %s is not writable: %s", dir, std::strerror(errno));
  return std::nullopt;
}

// A file system too full to take the queue's next rewrite (it writes the
// whole queue to a new file beside the old one).
std::optional<std::string> nearlyFull(const std::string& path) {
  constexpr unsigned long long kMinFree = 1024 * 1024;
  std::string dir = fs::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
  const unsigned long long free =
      static_cast<unsigned long long>(vfs.f_bavail) * static_cast<unsigned long long>(vfs.f_frsize);
  if (free >= kMinFree) return std::nullopt;
  return Sprintf("the file system of %s has %d bytes free", dir, free);
}

// Either doc is set and note is empty, or note gives the reason and doc is absent.
struct FileState {
  std::optional<ini::Document> doc;
  std::string note;  // empty when read and parsed
};

FileState readConfigFile(const std::string& path) {
  FileState f;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    f.note = "not found";
    return f;
  }
  if (fs::is_directory(path, ec)) {
    f.note = "is a directory";
    return f;
  }
  // As root, not through a link that the agent's user could have planted.
  const int fd = files::openGuarded(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    f.note = Sprintf("cannot be read: %s", std::strerror(errno));
    return f;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      f.note = Sprintf("cannot be read: %s", std::strerror(errno));
      ::close(fd);
      return f;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto doc = ini::parse(text);
  if (!doc) {
    f.note = Sprintf("cannot be parsed: %v", doc.error());
    return f;
  }
  f.doc = std::move(*doc);
  return f;
}

// Names match by exact case; the comparison that ignores case only supplies the hint. "[portal]"
// is thus unknown, with "Portal" suggested.
void unknownNames(const ini::Document& doc, Report& r) {
  for (const ini::Section& sec : doc.sections()) {
    if (sec.name == ini::kDefaultSection || &sec == &doc.defaultSection()) continue;
    bool known = false;
    std::string near;
    for (const auto& name : sectionNames()) {
      if (name == sec.name) known = true;
      else if (sameIgnoringCase(name, sec.name)) near = name;
    }
    if (!known) {
      r.problem(Sprintf("[%s]: unknown section; the agent reads nothing from it%s", sec.name,
                        near.empty() ? std::string() : Sprintf(" (names are case-sensitive: [%s]?)", near)));
      // An unknown section is reported once, without a further problem for each of its keys.
      continue;
    }
    for (const ini::Key& key : sec.keys()) {
      bool knownKey = false;
      std::string nearKey;
      for (const Setting& s : settings()) {
        // Keys are looked up within their own section, so "APIURL" under [POS] is unknown although
        // [Portal] has it.
        if (s.section != sec.name) continue;
        if (key.name == s.key) knownKey = true;
        else if (sameIgnoringCase(key.name, s.key)) nearKey = s.key;
      }
      if (!knownKey)
        r.problem(Sprintf("[%s] %s: unknown key; the agent ignores it%s", sec.name, key.name,
                          nearKey.empty() ? std::string()
                                          : Sprintf(" (names are case-sensitive: %s?)", nearKey)));
    }
  }
}

}  // namespace

int RunCheck(const std::string& configPath, const std::string& exeDir, std::FILE* out) {
  Report r{out, {}, 0};

  // LoadConfig logs what it read; the report says it all, and nothing must
  // reach a log file.
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) log::setOutput(devNull);
  std::shared_ptr<Config> loaded = LoadConfig(configPath);
  const Config& cfg = *loaded;
  FileState file = readConfigFile(configPath);

  r.line(Sprintf("Tolvane v%s configuration check", kVersion));
  if (file.doc) {
    r.line(Sprintf("Configuration file: %s", configPath));
  } else {
    r.line(Sprintf("Configuration file: %s (%s)", configPath, file.note));
    r.problem(Sprintf("%s %s: the agent would ignore it and run on the production defaults "
                      "(portal %s)",
                      configPath, file.note, kDefaultPortalHost));
  }

  const ini::Document empty;
  const ini::Document& doc = file.doc ? *file.doc : empty;
  for (const auto& section : sectionNames()) {
    r.line("");
    r.line(Sprintf("[%s]", section));
    size_t width = 0;
    for (const Setting& s : settings())
      if (s.section == section) width = std::max(width, std::strlen(s.key));
    for (const Setting& s : settings()) {
      if (s.section != section) continue;
      const bool mine = fromFile(s, doc.value(s.section, s.key), cfg, r);
      std::string shown = s.shown(cfg);
      if (std::string_view(s.key) == "FilePath" && section == "Queue")
        shown += " (" + resolveAgainst(exeDir, cfg.QueueFilePath) + ")";
      std::fprintf(out, "  %-*s = %s  [%s]\n", static_cast<int>(width), s.key,
                   printable(shown).c_str(), mine ? "file" : "default");
    }
  }
  if (file.doc) unknownNames(doc, r);

  // Values the agent would take but cannot use.
  checkURL(r, "Portal", "URL", cfg.PortalURL, {"wss", "ws"}, "wss://portal.example.com/ws");
  checkURL(r, "Portal", "APIURL", cfg.PortalAPIURL, {"https", "http"}, "https://portal.example.com");
  if (!cfg.POSBaseURL.empty())
    checkURL(r, "POS", "BaseURL", cfg.POSBaseURL, {"http", "https"}, "http://192.168.1.50:3566");
  std::optional<ProxyURL> proxy;
  bool proxyUnusable = false;
  if (!cfg.PortalProxy.empty()) {
    auto parsed = ProxyURL::Parse(cfg.PortalProxy);
    if (parsed) {
      proxy = std::move(*parsed);
    } else {
      proxyUnusable = true;
      r.problem(Sprintf("[Portal] Proxy: %v; the agent would not start", parsed.error()));
    }
  }
  const std::string queuePath = resolveAgainst(exeDir, cfg.QueueFilePath);
  // The installed service sees the file system through its unit's sandbox,
  // which this run (the operator's, outside it) does not.
  std::optional<UnitSandbox> unit;
  if (!cfg.ServiceName.empty() && cfg.ServiceName.find('/') == std::string::npos)
    unit = ReadUnitSandbox("", cfg.ServiceName);
  if (auto why = unwritable(queuePath)) {
    r.problem(Sprintf("[Queue] FilePath = %s: the agent could not write its queue: %s",
                      cfg.QueueFilePath, *why));
  } else if (auto hidden = unit ? OutsideSandbox(*unit, "", queuePath) : std::nullopt) {
    r.problem(Sprintf("[Queue] FilePath = %s: the service could not write its queue and would "
                      "keep answers in memory only: %s",
                      cfg.QueueFilePath, *hidden));
  } else if (auto full = nearlyFull(queuePath)) {
    r.problem(Sprintf("[Queue] FilePath = %s: the agent would keep answers in memory only: %s",
                      cfg.QueueFilePath, *full));
  }
  if (!cfg.LogFile.empty()) {
    const std::string logPath = fs::absolute(cfg.LogFile).lexically_normal().string();
    if (auto why = unwritable(cfg.LogFile)) {
      r.problem(Sprintf("[Logging] File = %s: the agent could not open its log and would not "
                        "start: %s",
                        cfg.LogFile, *why));
    } else if (auto hidden = unit ? OutsideSandbox(*unit, "", logPath) : std::nullopt) {
      r.problem(Sprintf("[Logging] File = %s: the service could not open its log and would not "
                        "start: %s",
                        cfg.LogFile, *hidden));
    }
  }
  if (!cfg.StatusListen.empty()) {
    auto server = status::Server::Start(cfg.StatusListen);
    if (!server)
      r.problem(Sprintf("[Status] Listen = %s: the status page could not start: %v (is the "
                        "port taken, by another program or an agent already running?)",
                        cfg.StatusListen, server.error()));
    else
      (*server)->Stop();
  }

  r.line("");
  if (r.problems.empty()) {
    r.line("Problems: none");
  } else {
    r.line(Sprintf("Problems (%d):", r.problems.size()));
    for (const auto& p : r.problems) r.line("  - " + p);
  }

  r.line("");
  r.line("Connection tests:");
  const std::string via = proxy ? " through proxy " + proxy->Redacted() : "";
  std::optional<AgentDetail> agent;
  if (proxyUnusable) {
    r.test("portal", "skipped", std::nullopt, "the proxy setting is unusable");
  } else {
    const Duration limit =
        cfg.ConnectionTimeout > Duration::zero() ? cfg.ConnectionTimeout : kDefaultDialLimit;
    ws::ProbeReport probe = ws::probe(cfg.PortalURL, limit, proxy);
    const std::string target = cfg.PortalURL + via;
    if (probe.connected) {
      r.test("portal TCP", "ok", probe.connectTime, target);
    } else {
      r.test("portal TCP", "FAILED", probe.elapsed, target + ": " + probe.error);
    }
    if (!probe.tls) {
      r.test("portal TLS", "skipped", std::nullopt, "ws:// has no TLS");
    } else if (!probe.connected) {
      r.test("portal TLS", "skipped", std::nullopt, "no connection");
    } else if (probe.secured) {
      r.test("portal TLS", "ok", probe.tlsTime, "certificate verified for the portal's host");
    } else {
      r.test("portal TLS", "FAILED", probe.elapsed - probe.connectTime, probe.error);
    }

    if (cfg.AgentID.empty()) {
      r.test("portal REST", "skipped", std::nullopt,
             "no agent ID yet (the agent registers at its first start; -check registers "
             "nothing)");
    } else {
      SetPortalProxy(proxy);
      const std::string call = "GET " + cfg.PortalAPIURL + "/api/agents/" + cfg.AgentID + via;
      const auto start = Clock::now();
      auto detail = GetAgentDetails(cfg.PortalAPIURL, cfg.AgentID);
      const Duration took = Clock::now() - start;
      if (detail) {
        r.test("portal REST", "ok", took, Sprintf("%s: agent status %s", call, detail->Status));
        agent = std::move(*detail);
      } else {
        r.test("portal REST", "FAILED", took, Sprintf("%s: %v", call, detail.error()));
      }
    }
  }

  // The terminal the agent would use: the portal's, else the local one.
  const TerminalChoice terminal =
      ChooseTerminal(agent && agent->Terminal ? &*agent->Terminal : nullptr, cfg);
  const std::string& baseURL = terminal.baseURL;
  const std::string whose = terminal.fromPortal ? "the portal's terminal" : "[POS] BaseURL";
  if (baseURL.empty()) {
    if (agent) {
      r.test("POS status", "FAILED", std::nullopt,
             "no terminal: the portal assigns none and [POS] BaseURL is empty (the agent would "
             "stop)");
    } else if (cfg.AgentID.empty()) {
      r.test("POS status", "skipped", std::nullopt,
             "[POS] BaseURL is empty; the portal names the terminal once the agent is assigned");
    } else {
      r.test("POS status", "skipped", std::nullopt,
             "[POS] BaseURL is empty and the portal could not be asked for the terminal");
    }
  } else {
    auto pos = NewPOSClient(baseURL, terminal.bearerToken, terminal.pinCode, cfg.POSTimeout, false);
    const auto start = Clock::now();
    auto tested = pos->TestConnection();
    const Duration took = Clock::now() - start;
    const std::string call = Sprintf("GET %s/api/status (%s)", baseURL, whose);
    if (tested)
      r.test("POS status", "ok", took, call + ": HTTP 200");
    else
      r.test("POS status", "FAILED", took, Sprintf("%s: %v", call, tested.error()));
  }

  r.line("");
  const bool good = r.problems.empty() && r.failedTests == 0;
  if (good) {
    r.line("Result: ready");
  } else {
    r.line(Sprintf("Result: not ready (%d %s, %d failed %s)", r.problems.size(),
                   r.problems.size() == 1 ? "problem" : "problems", r.failedTests,
                   r.failedTests == 1 ? "test" : "tests"));
  }
  std::fflush(out);
  return good ? 0 : 1;
}

}  // namespace tolvane
