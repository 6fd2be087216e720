// tolvane_bench: starts the agent against a load portal and a terminal on
// 127.0.0.1, sends each scenario through it, straight to the terminal and
// through nginx and HAProxy (the reference proxies, when installed), checks
// every answer, and prints the figures as a markdown table.
//
//   tolvane_bench [--agent build/tolvane] [--runs 3] [--seconds 3]
//                 [--open-seconds 5] [--smoke] [--keep] [--deadline 900]
//                 [--nginx /usr/sbin/nginx | --no-nginx]
//                 [--haproxy /usr/sbin/haproxy | --no-haproxy] [--only TEXT]
//
// Exit status: 0 when every answer was right, 1 when any was wrong or
// missing (or the agent misbehaved), 2 for a bad command line, 3 when the
// overall deadline passed.
#include "agent_process.h"
#include "direct_client.h"
#include "haproxy_process.h"
#include "load_driver.h"
#include "load_portal.h"
#include "nginx_process.h"
#include "terminal.h"
#include "workload.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace bench;
using namespace std::chrono_literals;

// Settings from the command line. parseOptions replaces a deadline of 0 before it returns, so the
// code after it sees a positive one.
struct Options {
  fs::path agent = "build/tolvane";
  int runs = 3;
  double seconds = 3;
  double openSeconds = 5;
  bool smoke = false;
  bool keep = false;
  int deadlineSeconds = 0;  // 0: chosen by the mode
  fs::path nginx = "/usr/sbin/nginx";
  bool nginxGiven = false;  // a missing nginx is then an error, not a gap in the table
  bool noNginx = false;
  fs::path haproxy = "/usr/sbin/haproxy";
  bool haproxyGiven = false;
  bool noHaproxy = false;
  std::string only;  // run only the scenarios whose name holds this text
};

const char* kUsage =
    "usage: tolvane_bench [--agent PATH] [--runs N] [--seconds S] [--open-seconds S]\n"
    "                     [--smoke] [--keep] [--deadline S] [--nginx PATH | --no-nginx]\n"
    "                     [--haproxy PATH | --no-haproxy] [--only TEXT]\n"
    "  --agent PATH       agent executable (default build/tolvane)\n"
    "  --runs N           runs of every scenario, a fresh agent each; figures are medians (3)\n"
    "  --seconds S        measured seconds of each closed-loop scenario (3)\n"
    "  --open-seconds S   seconds of the open-loop scenario (5)\n"
    "  --smoke            a few dozen requests per scenario, one run: correctness only\n"
    "  --keep             keep the temporary directory (agent logs) after a good run;\n"
    "                     it is in $TMPDIR (or /tmp) and always kept after a failure\n"
    "  --deadline S       stop everything after S seconds (900; 180 with --smoke)\n"
    "  --nginx PATH       the reference proxy measured beside the agent (/usr/sbin/nginx;\n"
    "                     left out with a warning when that one is not installed)\n"
    "  --no-nginx         leave nginx out\n"
    "  --haproxy PATH     the second reference proxy (/usr/sbin/haproxy; left out with a\n"
    "                     warning when that one is not installed)\n"
    "  --no-haproxy       leave HAProxy out\n"
    "  --only TEXT        only the scenarios whose name contains TEXT (for profiling)\n";

// Gives no value for an unknown option, an option whose value is missing, or a number out of
// range; main then prints the usage and returns 2. When an option is repeated, the last one
// counts.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves `i` on to the value, so it may be called only once the name has matched; the && in
    // each branch sees to that. At the end of the command line it gives null, every later branch
    // fails too, and the chain ends in the nullopt branch.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--smoke") o.smoke = true;
    else if (a == "--keep") o.keep = true;
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--no-nginx") o.noNginx = true;
    else if (a == "--no-haproxy") o.noHaproxy = true;
    else if ((a == "--agent") && (v = value())) o.agent = v;
    else if (a == "--only" && (v = value())) o.only = v;
    else if (a == "--nginx" && (v = value())) {
      o.nginx = v;
      o.nginxGiven = true;
    }
    else if (a == "--haproxy" && (v = value())) {
      o.haproxy = v;
      o.haproxyGiven = true;
    }
    else if (a == "--runs" && (v = value())) o.runs = std::atoi(v);
    else if (a == "--seconds" && (v = value())) o.seconds = std::atof(v);
    else if (a == "--open-seconds" && (v = value())) o.openSeconds = std::atof(v);
    else if (a == "--deadline" && (v = value())) o.deadlineSeconds = std::atoi(v);
    else return std::nullopt;
  }
  // atoi and atof give 0 for text that is no number, so "--runs abc" is refused here. For the
  // deadline 0 is allowed and selects the default of the mode.
  if (o.runs < 1 || o.seconds <= 0 || o.openSeconds <= 0 || o.deadlineSeconds < 0) return std::nullopt;
  // Overrides --runs whatever the order of the options; printSmoke reads only the first run.
  if (o.smoke) o.runs = 1;
  if (o.deadlineSeconds == 0) o.deadlineSeconds = o.smoke ? 180 : 900;
  return o;
}

// Ends the whole bench, agent included, when it runs past its deadline: a
// hung agent or a lost answer must never keep it waiting for ever.
class Watchdog {
 public:
  // The thread starts inside the constructor and uses the mutex, the condition variable, the flag
  // and the pid at once, so `thread` must stay the last member declared.
  explicit Watchdog(std::chrono::seconds limit)
      : thread([this, limit] {
          std::unique_lock lock(mu);
          // The predicate covers spurious wakeups and a destructor that set `done` before this
          // wait began. A true result means the bench finished in time.
          if (cv.wait_for(lock, limit, [this] { return done; })) return;
          std::fprintf(stderr, "bench: the overall deadline of %lld s has passed; stopping\n",
                       static_cast<long long>(limit.count()));
          pid_t pid = agentPid.load();
          // _Exit runs no destructors, so ~AgentProcess will not kill the agent; it is done here
          // by pid. The temporary directory stays behind as well.
          if (pid > 0) kill(pid, SIGKILL);
          std::_Exit(3);
        }) {}
  ~Watchdog() {
    {
      // Setting the flag under the lock keeps the change from falling between the waiter's test
      // and its sleep, where the notification would be lost and the join would last until the
      // deadline.
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    thread.join();
  }
  // Written by runOnce and read on the watchdog's thread, hence atomic. A value that is not above
  // zero means there is no agent to kill.
  std::atomic<pid_t> agentPid{-1};

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
};

// An io_context on a thread of its own, kept running until destroyed.
class LoopThread {
 public:
  // The guard keeps io.run() from returning while no work is queued. Members are built in
  // declaration order, io, guard, thread, so the thread finds the other two ready.
  LoopThread() : guard(net::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~LoopThread() { stop(); }
  // May be called more than once: ~Bench calls it first and ~LoopThread again, when the thread is
  // no longer joinable. io.stop() makes run() return even with operations pending.
  void stop() {
    guard.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  net::io_context io;

 private:
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::thread thread;
};

// The figures of one scenario in one run. A value left at 0 means not measured, as with the proxy
// fields when that proxy is left out; the ratios in printTable test for it.
struct Figures {
  double rps = 0, p50 = 0, p99 = 0, cpuUsPerRequest = 0, peakRssMiB = 0, threads = 0;
  double directRps = 0, directP50 = 0, directP99 = 0;
  double nginxRps = 0, nginxCpuUsPerRequest = 0;
  double haproxyRps = 0, haproxyCpuUsPerRequest = 0;
  std::uint64_t agentAnswers = 0, directAnswers = 0, nginxAnswers = 0, haproxyAnswers = 0;
};

// One complete run. `scenarios` has the same order and length as Bench::scenarios, so the print
// methods use one index for both; runOnce drops a run with failures, which may be shorter.
struct RunFigures {
  double startMs = 0, idleRssMiB = 0, idleThreads = 0;
  std::vector<Figures> scenarios;
};

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// Figures that need more digits when small.
std::string number(double v) {
  // 123.4 prints as "123", 12.34 as "12.3" and 1.234 as "1.23". The value is compared before
  // rounding, so 99.96 prints as "100.0".
  if (v >= 100) return fixed(v, 0);
  if (v >= 10) return fixed(v, 1);
  return fixed(v, 2);
}

// Holds the servers, the clients, the proxies and the results of all runs. `failures` is the
// shared verdict: while it is empty the bench goes on, and the first entry ends the current run
// after its scenario, prevents further runs and turns the exit status into 1.
class Bench {
 public:
  // The portal and the direct client need the terminal's port, so the terminal must be listening
  // before they are built. That is why `terminalListening`, whose initializer calls listen(), is
  // declared between them. Error texts are kept for run() to report.
  Bench(const Options& o, Watchdog& w)
      : options(o),
        watchdog(w),
        terminal(terminalLoop.io, resources),
        terminalListening(terminal.listen()),
        portal(loadLoop.io, terminal.port()),
        portalListening(portal.listen()),
        direct(loadLoop.io, terminal.port()) {
    // The last two numbers are the requests in flight and the requests per second. The open-loop
    // scenario has 0 in flight, and limitsFor tells the two kinds apart by that. The pointers lead
    // into `resources`, which must outlive the list.
    scenarios = {
        {"GET 128 B JSON, 1 in flight", Method::Get, &resources.json128, 1, 0},
        {"GET 128 B JSON, 16 in flight", Method::Get, &resources.json128, 16, 0},
        {"GET 64 KiB JSON, 8 in flight", Method::Get, &resources.json64k, 8, 0},
        {"GET 64 KiB text, 8 in flight", Method::Get, &resources.text64k, 8, 0},
        {"GET 1 MiB JSON, 4 in flight", Method::Get, &resources.json1m, 4, 0},
        {"POST 64 KiB JSON echoed, 8 in flight", Method::Post, &resources.echo64k, 8, 0},
        {"GET 128 B JSON, open loop 1000 req/s", Method::Get, &resources.json128, 0, 1000},
    };
    // Plain, case-sensitive text search: "--only 1000" leaves just the open-loop scenario, while
    // "--only get" leaves none and makes run() return 2.
    std::erase_if(scenarios, [&](const Scenario& s) { return s.name.find(o.only) == std::string::npos; });
  }

  // The loops stop before the servers and clients they run are destroyed.
  ~Bench() {
    loadLoop.stop();
    terminalLoop.stop();
  }

  int run() {
    if (scenarios.empty()) {
      std::fprintf(stderr, "bench: no scenario's name contains \"%s\"\n", options.only.c_str());
      return 2;
    }
    if (!terminalListening.empty() || !portalListening.empty()) {
      std::fprintf(stderr, "bench: %s%s\n", terminalListening.c_str(), portalListening.c_str());
      return 1;
    }
    std::error_code ec;
    // The child changes to its run directory before the exec, so a relative path has to be made
    // absolute here, against the bench's own directory.
    fs::path exe = fs::absolute(options.agent, ec);
    if (ec || access(exe.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "bench: no agent executable at %s (build it, or pass --agent)\n",
                   options.agent.c_str());
      return 1;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` holds the real directory name afterwards.
    if (!mkdtemp(pattern.data())) {
      std::perror("bench: mkdtemp");
      return 1;
    }
    root = pattern;
    if (!options.noNginx) {
      // Started once and used by all runs, unlike the agent. It is given the terminal's port, so
      // its requests end at the same server as the direct ones.
      std::string err = nginx.start(options.nginx, root / "nginx", terminal.port(), 10s);
      if (err.empty()) {
        viaNginx.emplace(loadLoop.io, nginx.port());
        std::fprintf(stderr, "bench: nginx %s on 127.0.0.1:%u, worker %d\n", options.nginx.c_str(),
                     nginx.port(), static_cast<int>(nginx.worker()));
      } else if (options.nginxGiven) {
        // A proxy named on the command line is required: this entry keeps the run loop below from
        // starting. One missing at the default path costs only its columns in the table.
        fail("cannot start nginx: " + err);
      } else {
        std::fprintf(stderr, "bench: WARNING: measuring without nginx (%s)\n", err.c_str());
      }
    }
    if (!options.noHaproxy) {
      std::string err = haproxy.start(options.haproxy, root / "haproxy", terminal.port(), 10s);
      if (err.empty()) {
        viaHaproxy.emplace(loadLoop.io, haproxy.port());
        std::fprintf(stderr, "bench: haproxy %s on 127.0.0.1:%u, pid %d\n",
                     options.haproxy.c_str(), haproxy.port(), static_cast<int>(haproxy.worker()));
      } else if (options.haproxyGiven) {
        fail("cannot start haproxy: " + err);
      } else {
        std::fprintf(stderr, "bench: WARNING: measuring without haproxy (%s)\n", err.c_str());
      }
    }
    std::fprintf(stderr, "bench: agent %s, terminal 127.0.0.1:%u, portal 127.0.0.1:%u, files in %s\n",
                 exe.c_str(), terminal.port(), portal.port(), root.c_str());

    for (int r = 1; r <= options.runs && failures.empty(); ++r) runOnce(exe, r);
    // The proxies are stopped before the directory that holds theirs can be removed.
    nginx.stop();
    haproxy.stop();

    if (!failures.empty()) {
      std::fprintf(stderr, "\nbench: FAILED (%zu problem(s)); agent files kept in %s\n", failures.size(),
                   root.c_str());
      for (const auto& f : failures) std::fprintf(stderr, "  - %s\n", f.c_str());
      return 1;
    }
    if (options.smoke) printSmoke();
    else printTable(exe);
    // Reached only after a good run. The error code is ignored, so leftover files do not change
    // the exit status.
    if (!options.keep) fs::remove_all(root, ec);
    return 0;
  }

 private:
  void fail(std::string what) { failures.push_back(std::move(what)); }

  // In smoke mode the cap on requests is small, 30 or 40. Otherwise it is a million and the
  // measuring time comes from the command line: --seconds 2.5 becomes 2,500 ms.
  LoadLimits limitsFor(const Scenario& s) const {
    LoadLimits l;
    if (options.smoke) {
      l.warmup = 0;
      l.maxRequests = s.inFlight > 0 ? 30 : 40;
      l.measure = 10s;
      l.answerGrace = 15s;
      return l;
    }
    auto ms = [](double seconds) { return std::chrono::milliseconds(static_cast<long long>(seconds * 1000)); };
    // With 16 in flight the warmup is 16 * 4 + 10 = 74; the open loop has none.
    l.warmup = s.inFlight > 0 ? std::uint64_t(s.inFlight) * 4 + 10 : 0;
    l.measure = ms(s.inFlight > 0 ? options.seconds : options.openSeconds);
    l.maxRequests = 1000000;
    l.answerGrace = 30s;
    return l;
  }

  // Runs one scenario against one target; while it runs, samples the agent's
  // thread count (when `agent` is given) and keeps the highest.
  LoadResult load(Target& target, const Scenario& s, pid_t agent, std::uint64_t* maxThreads) {
    // The callback refers to this local promise, so the method must not return before the callback
    // has run. Waiting for the future ensures that. There is no time limit here; the watchdog is
    // the last bound.
    std::promise<LoadResult> promise;
    auto future = promise.get_future();
    startLoad(loadLoop.io, target, s, limitsFor(s), [&promise](LoadResult r) { promise.set_value(std::move(r)); });
    // The 20 ms wait is also the sampling interval, so a thread that lives for less may go
    // uncounted.
    while (future.wait_for(20ms) != std::future_status::ready) {
      if (agent > 0 && maxThreads) {
        ProcSample p = sampleProcess(agent);
        if (p.ok) *maxThreads = std::max(*maxThreads, p.threads);
      }
    }
    return future.get();
  }

  // One run: a fresh directory and agent, a wait for the agent to connect, an idle reading, then
  // the scenarios one after another. Problems go to `failures`, and only a run that finds that
  // list empty at its end adds to `runs`.
  void runOnce(const fs::path& exe, int index) {
    fs::path dir = root / ("run-" + std::to_string(index));
    fs::create_directories(dir);
    {
      // The inner block closes the stream, so the whole config is on disk before the agent starts
      // and reads it.
      std::ofstream config(dir / "config.ini");
      config << agentConfig(portal.port(), dir);
    }
    // One portal serves all runs, so it is reset before the new agent can connect; the end of the
    // run expects exactly one connection.
    portal.reset();
    AgentProcess agent;
    auto started = Clock::now();
    if (auto err = agent.start(exe, dir); !err.empty()) return fail("cannot start the agent: " + err);
    watchdog.agentPid = agent.pid();

    std::optional<Clock::time_point> connected;
    // Waiting in slices of 100 ms lets the loop notice an agent that has ended, instead of sitting
    // out the 30 s. A failed exec shows up here and is reported as "exit 127".
    for (auto until = started + 30s; !connected && Clock::now() < until && agent.running();) {
      connected = portal.waitForConnect(100ms);
    }
    if (!connected) {
      fail("run " + std::to_string(index) + ": no \"connect\" message from the agent within 30 s (" +
           agent.exitText() + ")\n" + agent.tail(20));
      agent.stop(5s);
      return;
    }
    RunFigures run;
    run.startMs = std::chrono::duration<double, std::milli>(*connected - started).count();
    // Gives the agent time to settle after connecting, so that the idle figures do not catch it
    // still starting up.
    std::this_thread::sleep_for(options.smoke ? 300ms : 1000ms);
    ProcSample idle = sampleProcess(agent.pid());
    run.idleRssMiB = double(idle.rssKiB) / 1024;
    run.idleThreads = double(idle.threads);
    std::fprintf(stderr, "run %d/%d: connect after %.0f ms; idle RSS %.1f MiB, %llu threads\n", index,
                 options.runs, run.startMs, run.idleRssMiB, static_cast<unsigned long long>(idle.threads));

    for (const Scenario& s : scenarios) {
      Figures f;
      // Reset before the load, so that the peak read afterwards belongs to this scenario and not
      // to an earlier, larger one.
      bool peakReset = resetPeakRss(agent.pid());
      ProcSample before = sampleProcess(agent.pid());
      std::uint64_t maxThreads = before.threads;
      LoadResult viaAgent = load(portal, s, agent.pid(), &maxThreads);
      ProcSample after = sampleProcess(agent.pid());
      // Both tests are needed: an ended agent that nobody has reaped can still be sampled, and
      // running() is what reaps it.
      if (!after.ok || !agent.running()) {
        fail("the agent ended during \"" + s.name + "\" (" + agent.exitText() + ")\n" + agent.tail(20));
      }
      // load() blocks, so the targets are measured in turn and their loads do not compete for the
      // CPU.
      LoadResult straight = load(direct, s, -1, nullptr);
      if (viaNginx) {
        ProcSample b = sampleProcess(nginx.worker());
        LoadResult proxied = load(*viaNginx, s, -1, nullptr);
        ProcSample a = sampleProcess(nginx.worker());
        if (!a.ok || !nginx.running()) fail("nginx ended during \"" + s.name + "\"");
        f.nginxAnswers = proxied.completed - proxied.failureCount;
        f.nginxRps = proxied.requestsPerSecond();
        // Both readings must be good: a failed first one holds 0 ticks and would charge the
        // worker's whole lifetime to this scenario. At 100 ticks per second, 150 ticks over 30,000
        // requests are 1,500,000 / 30,000 = 50 µs each.
        if (proxied.completed > 0 && a.ok && b.ok) {
          f.nginxCpuUsPerRequest = ticksToMicroseconds(a.cpuTicks - b.cpuTicks) / double(proxied.completed);
        }
        for (auto& e : proxied.failures) fail("through nginx: " + e);
      }
      if (viaHaproxy) {
        ProcSample b = sampleProcess(haproxy.worker());
        LoadResult proxied = load(*viaHaproxy, s, -1, nullptr);
        ProcSample a = sampleProcess(haproxy.worker());
        if (!a.ok || !haproxy.running()) fail("haproxy ended during \"" + s.name + "\"");
        f.haproxyAnswers = proxied.completed - proxied.failureCount;
        f.haproxyRps = proxied.requestsPerSecond();
        if (proxied.completed > 0 && a.ok && b.ok) {
          f.haproxyCpuUsPerRequest =
              ticksToMicroseconds(a.cpuTicks - b.cpuTicks) / double(proxied.completed);
        }
        for (auto& e : proxied.failures) fail("through haproxy: " + e);
      }

      f.agentAnswers = viaAgent.completed - viaAgent.failureCount;
      f.directAnswers = straight.completed - straight.failureCount;
      f.rps = viaAgent.requestsPerSecond();
      f.p50 = percentileMs(viaAgent.latencyNs, 50);
      f.p99 = percentileMs(viaAgent.latencyNs, 99);
      if (viaAgent.completed > 0 && after.ok) {
        f.cpuUsPerRequest = ticksToMicroseconds(after.cpuTicks - before.cpuTicks) / double(viaAgent.completed);
      }
      // Without the reset the peak is the process's lifetime peak.
      f.peakRssMiB = double(after.peakRssKiB) / 1024;
      // A load that ends within the first 20 ms is never sampled while it runs, so the reading
      // after it counts too.
      f.threads = double(std::max(maxThreads, after.threads));
      f.directRps = straight.requestsPerSecond();
      f.directP50 = percentileMs(straight.latencyNs, 50);
      f.directP99 = percentileMs(straight.latencyNs, 99);
      run.scenarios.push_back(f);
      // Warns once for the whole bench, not for every scenario.
      if (!peakReset && !peakResetWarned) {
        peakResetWarned = true;
        std::fprintf(stderr, "bench: cannot reset the agent's peak RSS; peaks are since its start\n");
      }

      std::fprintf(stderr, "run %d/%d: %-40s agent %6.0f req/s p50 %7.2f ms p99 %7.2f ms | direct %6.0f req/s (%llu/%llu answers)\n",
                   index, options.runs, s.name.c_str(), f.rps, f.p50, f.p99, f.directRps,
                   static_cast<unsigned long long>(f.agentAnswers),
                   static_cast<unsigned long long>(f.directAnswers));
      for (auto& e : viaAgent.failures) fail("through the agent: " + e);
      // The list of failure texts can be shorter than the count, so the total is added when texts
      // are missing from it.
      if (viaAgent.failureCount > viaAgent.failures.size()) {
        fail(s.name + ": " + std::to_string(viaAgent.failureCount) + " wrong or missing answers in all");
      }
      for (auto& e : straight.failures) fail("direct: " + e);
      if (!failures.empty()) break;
    }

    if (auto problems = portal.problems(); !problems.empty()) fail("the portal saw: " + problems);
    // The agent should keep one connection for the whole run, so a second one means the first was
    // lost. When something else has already failed, the count would add nothing and is left out.
    if (std::uint64_t n = portal.connectionsSeen(); n != 1 && failures.empty()) {
      fail("the agent opened " + std::to_string(n) + " WebSocket connections in one run (a connection was lost)");
    }
    std::string ended = agent.stop(5s);
    // Cleared once stop() has reaped the agent, because its pid may then be given to another
    // process that the watchdog must not kill.
    watchdog.agentPid = -1;
    // Matches the text stop() returns after its SIGKILL. A slow stop is no failure: it is counted,
    // and printTable adds a note below the table.
    if (ended.find("killed") != std::string::npos) {
      std::fprintf(stderr, "bench: run %d: the agent %s\n", index, ended.c_str());
      stopsKilled++;
    }
    if (failures.empty()) runs.push_back(std::move(run));
  }

  // Called only when nothing failed, and smoke mode makes one run, so `runs` has its single entry.
  // A proxy that was left out shows 0 answers.
  void printSmoke() const {
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
      const Figures& f = runs.front().scenarios[i];
      std::printf("smoke: %-40s %llu answers through the agent, %llu directly, %llu through nginx, "
                  "%llu through haproxy; all correct\n",
                  scenarios[i].name.c_str(), static_cast<unsigned long long>(f.agentAnswers),
                  static_cast<unsigned long long>(f.directAnswers),
                  static_cast<unsigned long long>(f.nginxAnswers),
                  static_cast<unsigned long long>(f.haproxyAnswers));
    }
    std::printf("smoke: passed\n");
  }

  template <class Get>
  double medianOf(Get get) const {
    // `get` picks one number from a run; the runs are not weighted.
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(get(r));
    return median(std::move(v));
  }

  // The table goes to standard output and progress to standard error, so the table can be
  // redirected to a file by itself.
  void printTable(const fs::path& exe) const {
    std::printf("## Tolvane agent benchmark\n\n");
    std::printf("Agent `%s`; %d run(s), a fresh agent each, every figure the median over the runs; "
                "%ld CPU(s). Closed loop: %.0f s measured per scenario; open loop: %.0f s.\n\n",
                exe.c_str(), options.runs, sysconf(_SC_NPROCESSORS_ONLN), options.seconds, options.openSeconds);
    std::printf("| Start to \"connect\" ms | Idle RSS MiB | Idle threads |\n|---:|---:|---:|\n");
    std::printf("| %s | %s | %s |\n\n", fixed(medianOf([](auto& r) { return r.startMs; }), 0).c_str(),
                fixed(medianOf([](auto& r) { return r.idleRssMiB; }), 1).c_str(),
                fixed(medianOf([](auto& r) { return r.idleThreads; }), 0).c_str());
    std::printf("| Scenario | req/s | p50 ms | p99 ms | agent CPU µs/req | peak RSS MiB | threads "
                "| direct req/s | direct p50 ms | direct p99 ms | req/s agent/direct | p50 agent/direct "
                "| nginx req/s | nginx CPU µs/req | CPU agent/nginx "
                "| haproxy req/s | haproxy CPU µs/req | CPU agent/haproxy |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
      // Median over the runs of one field of scenario `i`.
      auto m = [&](auto field) { return medianOf([&](const RunFigures& r) { return field(r.scenarios[i]); }); };
      // Take runs of 900, 1000 and 800 req/s against 1000, 2000 and 1000 direct: the ratios are
      // 0.9, 0.5 and 0.8, so 0.8 is shown, whereas dividing the medians would give 0.9. The column
      // can therefore differ from the quotient of its neighbours. A zero divisor gives 0.
      double rateRatio = m([](const Figures& f) { return f.directRps > 0 ? f.rps / f.directRps : 0; });
      double p50Ratio = m([](const Figures& f) { return f.directP50 > 0 ? f.p50 / f.directP50 : 0; });
      // Each run's ratio is taken within that run; the table shows their median.
      double cpuRatio = m([](const Figures& f) {
        return f.nginxCpuUsPerRequest > 0 ? f.cpuUsPerRequest / f.nginxCpuUsPerRequest : 0;
      });
      double haproxyRatio = m([](const Figures& f) {
        return f.haproxyCpuUsPerRequest > 0 ? f.cpuUsPerRequest / f.haproxyCpuUsPerRequest : 0;
      });
      // An empty client means the proxy never started, so its cells read "n/a" instead of a
      // misleading 0.
      auto ifNginx = [&](std::string text) { return viaNginx ? text : std::string("n/a"); };
      auto ifHaproxy = [&](std::string text) { return viaHaproxy ? text : std::string("n/a"); };
      // A new column has to be added in four places in the same position: the header, the
      // alignment row, this format and its arguments.
      std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                  scenarios[i].name.c_str(),
                  fixed(m([](const Figures& f) { return f.rps; }), 0).c_str(),
                  number(m([](const Figures& f) { return f.p50; })).c_str(),
                  number(m([](const Figures& f) { return f.p99; })).c_str(),
                  fixed(m([](const Figures& f) { return f.cpuUsPerRequest; }), 0).c_str(),
                  fixed(m([](const Figures& f) { return f.peakRssMiB; }), 1).c_str(),
                  fixed(m([](const Figures& f) { return f.threads; }), 0).c_str(),
                  fixed(m([](const Figures& f) { return f.directRps; }), 0).c_str(),
                  number(m([](const Figures& f) { return f.directP50; })).c_str(),
                  number(m([](const Figures& f) { return f.directP99; })).c_str(), fixed(rateRatio, 3).c_str(),
                  number(p50Ratio).c_str(),
                  ifNginx(fixed(m([](const Figures& f) { return f.nginxRps; }), 0)).c_str(),
                  ifNginx(fixed(m([](const Figures& f) { return f.nginxCpuUsPerRequest; }), 0)).c_str(),
                  ifNginx(fixed(cpuRatio, 2)).c_str(),
                  ifHaproxy(fixed(m([](const Figures& f) { return f.haproxyRps; }), 0)).c_str(),
                  ifHaproxy(fixed(m([](const Figures& f) { return f.haproxyCpuUsPerRequest; }), 0)).c_str(),
                  ifHaproxy(fixed(haproxyRatio, 2)).c_str());
    }
    if (stopsKilled > 0) {
      std::printf("\nThe agent did not end within 5 s of SIGTERM in %d run(s) and was killed.\n", stopsKilled);
    }
  }

  // Both references are to objects in main that outlive the Bench.
  const Options& options;
  Watchdog& watchdog;
  Resources resources;
  // The loops are declared before the servers and clients that use them, so their io_contexts are
  // destroyed after those. ~Bench has stopped the threads by then.
  LoopThread terminalLoop;
  LoopThread loadLoop;
  Terminal terminal;
  std::string terminalListening;
  LoadPortal portal;
  std::string portalListening;
  DirectClient direct;
  NginxProcess nginx;
  std::optional<DirectClient> viaNginx;  // the direct client, pointed at nginx
  HaproxyProcess haproxy;
  std::optional<DirectClient> viaHaproxy;  // and at HAProxy
  std::vector<Scenario> scenarios;
  fs::path root;
  std::vector<RunFigures> runs;
  std::vector<std::string> failures;
  int stopsKilled = 0;
  bool peakResetWarned = false;
};

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Built before the Bench and destroyed after it, so the deadline covers setup and teardown as
  // well as the runs.
  Watchdog watchdog(std::chrono::seconds(options->deadlineSeconds));
  // The Bench is a temporary: it is destroyed at the end of this statement, with its loop threads
  // joined, before the status is returned.
  int status = Bench(*options, watchdog).run();
  // Pushes the table out while the watchdog is still there to end a blocked write; its own _Exit
  // would not be sure to flush the buffer.
  std::fflush(stdout);
  return status;
}
