// tolvane_fleet: a fleet of agents against one portal that restarts.
//
// Starts N agents on 127.0.0.1, each in a directory of its own with its own
// config.ini and status page port, connects them all to one fleet portal,
// then cuts every connection at once and turns upgrades away for a while,
// as a portal does while it restarts. It reports how the reconnect attempts
// spread over time (per 100 ms: the busiest window and a small histogram),
// how long until every agent is back, and each agent's private memory.
//
//   tolvane_fleet [--agent build/tolvane] [--agents 200] [--jitter on|off]
//                 [--down 3] [--refuse-first] [--status-ports 21000]
//                 [--attempt-log PATH] [--keep] [--deadline S]
//
// Exit status: 0 when every agent came back, 1 when one did not (or an
// agent ended, or the fleet never connected), 2 for a bad command line, 3
// when the overall deadline passed or the run was interrupted. Every agent
// is stopped before it returns; an agent outlives the tool in no case (the
// kernel kills it when the tool dies).
#include "../bench/agent_process.h"
#include "fleet_portal.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using fleet::Clock;

struct Options {
  fs::path agent = "build/tolvane";
  int agents = 200;
  bool jitter = true;
  double downSeconds = 3;
  bool refuseFirst = false;
  int statusPorts = 21000;
  std::optional<fs::path> attemptLog;
  bool keep = false;
  int deadlineSeconds = 0;  // 0: chosen from the down time
};

const char* kUsage =
    "usage: tolvane_fleet [--agent PATH] [--agents N] [--jitter on|off] [--down S]\n"
    "                     [--refuse-first] [--status-ports PORT] [--attempt-log PATH]\n"
    "                     [--keep] [--deadline S]\n"
    "  --agent PATH        agent executable (default build/tolvane)\n"
    "  --agents N          agents to start, 1 to 1000 (200)\n"
    "  --jitter on|off     [Portal] ReconnectJitter of every agent (on)\n"
    "  --down S            seconds the portal refuses upgrades after the cut, 0 to 120 (3)\n"
    "  --refuse-first      also refuse the first attempt of each agent after the cut\n"
    "  --status-ports PORT status pages on free ports from PORT up, below the\n"
    "                      ephemeral range (21000)\n"
    "  --attempt-log PATH  the portal's log of upgrade attempts (default: in the\n"
    "                      fleet's directory, kept with --keep)\n"
    "  --keep              keep the fleet's directory (configs, agent logs) after a\n"
    "                      good run; it is in $TMPDIR (or /tmp), kept after a failure\n"
    "  --deadline S        stop everything after S seconds (down time + 240)\n";

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    auto number = [&](double lo, double hi, double* out) {
      const char* v = value();
      if (!v) return false;
      char* end = nullptr;
      double d = std::strtod(v, &end);
      if (end == v || *end != '\0' || !(d >= lo && d <= hi)) return false;
      *out = d;
      return true;
    };
    double d = 0;
    if (a == "--agent") {
      const char* v = value();
      if (!v) return std::nullopt;
      o.agent = v;
    } else if (a == "--agents") {
      if (!number(1, 1000, &d) || d != std::floor(d)) return std::nullopt;
      o.agents = static_cast<int>(d);
    } else if (a == "--jitter") {
      const char* v = value();
      if (!v || (std::strcmp(v, "on") != 0 && std::strcmp(v, "off") != 0)) return std::nullopt;
      o.jitter = std::strcmp(v, "on") == 0;
    } else if (a == "--down") {
      if (!number(0, 120, &o.downSeconds)) return std::nullopt;
    } else if (a == "--refuse-first") {
      o.refuseFirst = true;
    } else if (a == "--status-ports") {
      if (!number(1024, 65000, &d) || d != std::floor(d)) return std::nullopt;
      o.statusPorts = static_cast<int>(d);
    } else if (a == "--attempt-log") {
      const char* v = value();
      if (!v) return std::nullopt;
      o.attemptLog = fs::absolute(v);
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--deadline") {
      if (!number(10, 3600, &d) || d != std::floor(d)) return std::nullopt;
      o.deadlineSeconds = static_cast<int>(d);
    } else {
      return std::nullopt;
    }
  }
  if (o.deadlineSeconds == 0) o.deadlineSeconds = static_cast<int>(o.downSeconds) + 240;
  return o;
}

std::atomic<int> interrupted{0};
void onSignal(int sig) { interrupted.store(sig); }

void catchSignals() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Each agent holds a few sockets and files; the portal two per agent.
void raiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// `count` ports on 127.0.0.1 from `from` up that nothing listens on now.
// Below the ephemeral range, so that the agents' own outgoing connections
// never take one before its agent listens on it.
std::vector<std::uint16_t> freePorts(int from, int count) {
  net::io_context io;
  std::vector<std::uint16_t> ports;
  for (int p = from; p < 32768 && static_cast<int>(ports.size()) < count; ++p) {
    net::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    net::ip::tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(p));
    a.open(ep.protocol(), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) ports.push_back(static_cast<std::uint16_t>(p));
  }
  return ports;
}

std::string agentConfig(std::uint16_t portal, std::uint16_t status, const std::string& id,
                        const fs::path& dir, bool jitter) {
  const std::string p = std::to_string(portal);
  return "[Portal]\n"
         "URL                = ws://127.0.0.1:" + p + "/ws\n"
         "APIURL             = http://127.0.0.1:" + p + "\n"
         "AgentID            = " + id + "\n"
         "ReconnectJitter    = " + (jitter ? "on" : "off") + "\n"
         "HeartbeatInterval  = 30\n"
         "ConnectionTimeout  = 10\n"
         "StatusPollInterval = 1\n"
         "\n"
         "[POS]\n"
         "BaseURL     = http://127.0.0.1:" + p + "\n"
         "BearerToken = fleet-token\n"
         "Timeout     = 10\n"
         "\n"
         "[Queue]\n"
         "FilePath = " + (dir / "queue.jsonl").string() + "\n"
         "\n"
         "[Logging]\n"
         "File     = " + (dir / "tolvane.log").string() + "\n"
         "Console  = false\n"
         "\n"
         "[Status]\n"
         "Listen = 127.0.0.1:" + std::to_string(status) + "\n";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Private_Clean + Private_Dirty of /proc/<pid>/smaps_rollup in KiB: the
// memory only this process holds (shared libraries' pages it shares with
// the others are not counted). 0 when it cannot be read.
std::uint64_t privateKiB(pid_t pid) {
  std::istringstream in(readFile(fs::path("/proc") / std::to_string(pid) / "smaps_rollup"));
  std::uint64_t total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
      total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return total;
}

struct Memory {
  std::size_t samples = 0;
  double meanKiB = 0;
  std::uint64_t medianKiB = 0, maxKiB = 0, rssMeanKiB = 0;
};

Memory measure(std::vector<std::unique_ptr<bench::AgentProcess>>& agents) {
  std::vector<std::uint64_t> priv;
  std::uint64_t rss = 0;
  for (auto& a : agents) {
    if (!a->running()) continue;
    std::uint64_t p = privateKiB(a->pid());
    bench::ProcSample s = bench::sampleProcess(a->pid());
    if (p == 0 || !s.ok) continue;
    priv.push_back(p);
    rss += s.rssKiB;
  }
  Memory m;
  if (priv.empty()) return m;
  std::sort(priv.begin(), priv.end());
  m.samples = priv.size();
  std::uint64_t sum = 0;
  for (auto p : priv) sum += p;
  m.meanKiB = double(sum) / double(priv.size());
  m.medianKiB = priv[priv.size() / 2];
  m.maxKiB = priv.back();
  m.rssMeanKiB = rss / priv.size();
  return m;
}

std::string mib(double kib) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MiB", kib / 1024.0);
  return b;
}

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The most attempts in any window of `width` (each window starting at an
// attempt), and where the busiest one starts.
std::pair<std::size_t, double> busiest(const std::vector<double>& times, double width) {
  std::size_t best = 0, lo = 0;
  double at = 0;
  for (std::size_t hi = 0; hi < times.size(); ++hi) {
    while (times[hi] - times[lo] >= width) ++lo;
    if (hi - lo + 1 > best) {
      best = hi - lo + 1;
      at = times[lo];
    }
  }
  return {best, at};
}

// Rows of one second after the cut: attempts in the row, the fullest 100 ms
// slot within it, and a bar of that slot's count. Seconds without attempts
// are folded into one line.
void histogram(const std::vector<double>& times, std::FILE* out) {
  if (times.empty()) return;
  std::map<long, std::map<long, std::size_t>> rows;  // second -> slot of 100 ms -> count
  for (double t : times) {
    long slot = static_cast<long>(std::floor(t * 10));
    rows[slot / 10][slot]++;
  }
  std::size_t top = 1;
  for (auto& [s, slots] : rows)
    for (auto& [slot, n] : slots) top = std::max(top, n);
  const double scale = top > 50 ? 50.0 / double(top) : 1.0;
  std::fprintf(out, "  %20s | %8s | %s\n", "second after the cut", "attempts", "busiest 100 ms slot");
  long previous = rows.begin()->first - 1;
  for (auto& [second, slots] : rows) {
    char label[48];
    if (second > previous + 1) {
      if (second == previous + 2)
        std::snprintf(label, sizeof label, "%+ld s", previous + 1);
      else
        std::snprintf(label, sizeof label, "%+ld..%+ld s", previous + 1, second - 1);
      std::fprintf(out, "  %20s | %8d |\n", label, 0);
    }
    std::size_t total = 0, most = 0;
    for (auto& [slot, n] : slots) {
      total += n;
      most = std::max(most, n);
    }
    std::string bar(static_cast<std::size_t>(std::ceil(double(most) * scale)), '#');
    std::snprintf(label, sizeof label, "%+ld s", second);
    std::fprintf(out, "  %20s | %8zu | %5zu %s\n", label, total, most, bar.c_str());
    previous = second;
  }
}

// SIGTERM to all at once, then SIGKILL to those still running after `grace`.
void stopAll(std::vector<std::unique_ptr<bench::AgentProcess>>& agents, std::chrono::milliseconds grace) {
  for (auto& a : agents)
    if (a->running()) kill(a->pid(), SIGTERM);
  const auto deadline = Clock::now() + grace;
  for (;;) {
    bool any = false;
    for (auto& a : agents) any = a->running() || any;
    if (!any || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  agents.clear();  // each kills and reaps a child still running
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseOptions(argc, argv);
  if (!parsed) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Options o = *parsed;
  if (access(o.agent.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "fleet: %s is not an executable\n", o.agent.c_str());
    return 2;
  }
  const fs::path exe = fs::absolute(o.agent);
  catchSignals();
  raiseFileLimit();
  const auto startedAt = Clock::now();
  const auto deadline = startedAt + std::chrono::seconds(o.deadlineSeconds);
  auto stopNow = [&] { return interrupted.load() != 0 || Clock::now() >= deadline; };

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-fleet-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("fleet: mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  const fs::path attemptLog = o.attemptLog.value_or(root / "attempts.log");

  net::io_context io;
  auto work = net::make_work_guard(io);
  fleet::FleetPortal portal(io);
  if (std::string err = portal.listen(attemptLog); !err.empty()) {
    std::fprintf(stderr, "fleet: %s\n", err.c_str());
    return 1;
  }
  std::thread ioThread([&io] { io.run(); });
  auto endIo = [&] {
    work.reset();
    io.stop();
    if (ioThread.joinable()) ioThread.join();
  };

  int status = 0;
  std::string failure;
  std::vector<std::unique_ptr<bench::AgentProcess>> agents;
  const auto ports = freePorts(o.statusPorts, o.agents);
  if (static_cast<int>(ports.size()) < o.agents) {
    failure = "not enough free ports for the status pages from " + std::to_string(o.statusPorts);
    status = 1;
  }

  for (int i = 0; status == 0 && i < o.agents; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "fleet-agent-%04d", i + 1);
    const fs::path dir = root / id;
    std::error_code ec;
    fs::create_directory(dir, ec);
    std::ofstream(dir / "config.ini") << agentConfig(portal.port(), ports[static_cast<std::size_t>(i)], id, dir, o.jitter);
    auto a = std::make_unique<bench::AgentProcess>();
    if (std::string err = a->start(exe, dir); !err.empty()) {
      failure = std::string(id) + ": " + err;
      status = 1;
    }
    agents.push_back(std::move(a));
  }
  std::fprintf(stderr, "fleet: %d agents started in %s, portal on 127.0.0.1:%u\n", o.agents,
               root.c_str(), portal.port());

  // Every agent connected: each reads its record, checks its terminal (the
  // portal) and dials.
  const auto connectLimit = Clock::now() + 30s + std::chrono::milliseconds(100 * o.agents);
  while (status == 0 && portal.connected() < static_cast<std::size_t>(o.agents)) {
    if (stopNow() || Clock::now() >= connectLimit) {
      failure = std::to_string(portal.connected()) + " of " + std::to_string(o.agents) +
                " agents connected before the limit";
      status = stopNow() ? 3 : 1;
      break;
    }
    for (std::size_t i = 0; i < agents.size(); ++i) {
      if (!agents[i]->running()) {
        failure = "agent " + std::to_string(i + 1) + " ended: " + agents[i]->exitText() + "\n" +
                  agents[i]->tail(15);
        status = 1;
        break;
      }
    }
    std::this_thread::sleep_for(50ms);
  }

  Memory before, after;
  Clock::time_point cutAt{}, lastBack{};
  std::size_t back = 0;
  const auto down = std::chrono::milliseconds(static_cast<long>(o.downSeconds * 1000));
  if (status == 0) {
    std::this_thread::sleep_for(1s);  // let start-up settle before memory is read
    before = measure(agents);
    cutAt = portal.cut(down, o.refuseFirst);
    std::fprintf(stderr, "fleet: cut %d connections; upgrades refused for %.1f s%s\n", o.agents,
                 o.downSeconds, o.refuseFirst ? ", and each agent's first attempt" : "");
    // The longest wait is 60 s: after the portal's return every agent has
    // tried again within two of them.
    const auto backLimit = cutAt + down + 130s;
    while ((back = portal.back(&lastBack)) < static_cast<std::size_t>(o.agents)) {
      if (stopNow() || Clock::now() >= backLimit) {
        failure = std::to_string(back) + " of " + std::to_string(o.agents) + " agents back before the limit";
        status = stopNow() ? 3 : 1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    after = measure(agents);
  }

  std::size_t stoppedEarly = 0;
  for (auto& a : agents)
    if (!a->running()) ++stoppedEarly;
  std::size_t noStatusPage = 0;
  for (int i = 0; i < o.agents && i < static_cast<int>(agents.size()); ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "fleet-agent-%04d", i + 1);
    if (readFile(root / id / "tolvane.log").find("Status page: http://") == std::string::npos) ++noStatusPage;
  }
  stopAll(agents, 5s);
  const auto attempts = portal.attempts();
  endIo();

  if (interrupted.load() != 0) {
    failure = "interrupted (signal " + std::to_string(interrupted.load()) + ")";
    status = 3;
  } else if (status == 0 && stoppedEarly > 0) {
    failure = std::to_string(stoppedEarly) + " agents ended during the run";
    status = 1;
  }

  if (cutAt != Clock::time_point{}) {
    std::vector<double> times;
    std::size_t refused = 0;
    for (const auto& a : attempts) {
      if (a.at < cutAt) continue;
      times.push_back(secondsBetween(cutAt, a.at));
      if (!a.accepted) ++refused;
    }
    std::sort(times.begin(), times.end());
    auto [peak, peakAt] = busiest(times, 0.1);
    std::printf("Fleet of %d agents (%s), ReconnectJitter %s; after the cut the portal refused "
                "upgrades for %.1f s%s.\n",
                o.agents, exe.filename().c_str(), o.jitter ? "on" : "off", o.downSeconds,
                o.refuseFirst ? " and the first attempt of each agent" : "");
    std::printf("Attempts after the cut: %zu (%zu refused)\n", times.size(), refused);
    std::printf("Busiest 100 ms: %zu attempts (from %+.2f s)\n", peak, peakAt);
    if (back == static_cast<std::size_t>(o.agents)) {
      std::printf("All %d back: %.2f s after the cut, %.2f s after the portal's return\n", o.agents,
                  secondsBetween(cutAt, lastBack), secondsBetween(cutAt + down, lastBack));
    } else {
      std::printf("Back: %zu of %d\n", back, o.agents);
    }
    std::printf("Private memory per agent (%zu measured): before the cut mean %s, median %s, max %s "
                "(RSS mean %s); after the return mean %s, max %s\n",
                before.samples, mib(before.meanKiB).c_str(), mib(double(before.medianKiB)).c_str(),
                mib(double(before.maxKiB)).c_str(), mib(double(before.rssMeanKiB)).c_str(),
                mib(after.meanKiB).c_str(), mib(double(after.maxKiB)).c_str());
    if (noStatusPage > 0) std::printf("Agents without a status page: %zu\n", noStatusPage);
    std::printf("Attempts per 100 ms:\n");
    histogram(times, stdout);
    std::printf("Attempt log: %s\n", attemptLog.c_str());
    std::fflush(stdout);
  }

  if (!failure.empty()) std::fprintf(stderr, "fleet: %s\n", failure.c_str());
  if (status == 0 && !o.keep) {
    std::error_code ec;
    fs::remove_all(root, ec);
  } else {
    std::fprintf(stderr, "fleet: kept %s\n", root.c_str());
  }
  return status;
}
