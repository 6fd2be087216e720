#include "agent/proxy/program.h"

#include <signal.h>

#include <filesystem>
#include <thread>

#include "agent/posclient/pos_client.h"
#include "agent/proxy/command_line.h"
#include "agent/proxy/terminal_choice.h"
#include "agent/queue/offline_queue.h"
#include "agent/registration/portal_client.h"
#include "agent/status/status.h"
#include "agent/version.h"
#include "platform/core/log.h"

namespace tolvane {

std::shared_ptr<service::Logger> serviceLogger;

namespace {

constexpr const char kBanner[] = "========================================";
// At a stop, requests still at the terminal get this long to be answered,
// well inside a service manager's stop timeout (90 s for systemd). Then they
// are answered as cancelled, and their answers get as long again to go out
// on the connection before it is closed.
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kCutOffGrace = std::chrono::seconds(5);
// No limit for the rest: every answer is written, synced in the queue or
// given up with a line of its own; a second signal ends the wait at once.
constexpr auto kNoLimit = std::chrono::hours(24 * 365);

// Waits until done is raised or the limit passes. A second SIGTERM or
// SIGINT (blocked in the service's threads, so it stays pending) ends the
// wait at once.
enum class Wait { Done, TimedOut, Signalled };

Wait waitUnlessSignalled(const StopSignal& done, Duration limit) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done.waitFor(std::chrono::milliseconds(50))) return Wait::Done;
    timespec now{0, 0};
    if (sigtimedwait(&stopSignals, nullptr, &now) > 0) return Wait::Signalled;
  }
  return done.raised() ? Wait::Done : Wait::TimedOut;
}

// The queue file, like the configuration, is taken against the directory of
// the executable.
std::string executableDir() {
  auto exe = executablePath();
  return exe ? std::filesystem::path(*exe).parent_path().string() : std::string(".");
}

// The status page shows who the agent is from the first status read on, so
// an agent waiting for assignment shows its code there too.
void showIdentity(const std::string& agentCode, const AgentDetail& agent) {
  status::SetIdentity(agentCode, agent.Company ? agent.Company->Name : "",
                      agent.Terminal ? agent.Terminal->Name : "");
}

}  // namespace

void program::startStatusServer() {
  const std::string& listen = config->StatusListen;
  if (listen.empty()) return;
  auto server = status::Server::Start(listen);
  if (!server) {
    TLOG("WARNING: Status page not started: %v", server.error());
    return;
  }
  statusServer = std::move(*server);
  TLOG("Status page: http://%s/ (metrics at /metrics)", listen);
  // Read-only but unauthenticated: worth a word when it is reachable from
  // other machines.
  if (!listen.starts_with("127.") && !listen.starts_with("[::1]:"))
    TLOG("WARNING: Status page listens on %s, beyond this machine", listen);
}

Status program::Start() {
  if (serviceLogger) (void)serviceLogger->Info("Starting Tolvane...");
  exit = std::make_shared<StopSignal>();
  std::thread([this] { run(); }).detach();
  return ok();
}

Status program::Stop() {
  if (serviceLogger) (void)serviceLogger->Info("Stopping Tolvane...");
  TLOG("Stopping WebSocket client...");
  if (auto client = wsClient.load()) {
    // No new requests from here on (one that arrives is answered "agent is
    // stopping"); every request read gets exactly one answer, written or
    // queued, before the process ends.
    auto answered = std::make_shared<StopSignal>();
    client->Quiesce([answered] { answered->raise(); });
    Wait wait = waitUnlessSignalled(*answered, kStopGrace);
    if (wait == Wait::TimedOut) {
      // The terminal may still act on these: the portal hears that their
      // outcome is unknown.
      client->CutOffRequests();
      wait = waitUnlessSignalled(*answered, kCutOffGrace);
    }
    // Closing fails the writes still open; their answers go to the queue,
    // and the queue file is synced before the process ends.
    client->Stop();
    if (wait != Wait::Signalled) {
      auto settled = std::make_shared<StopSignal>();
      client->Quiesce([client, settled] {
        client->AfterAnswersSettle([settled] { settled->raise(); });
      });
      wait = waitUnlessSignalled(*settled, kNoLimit);
    }
    if (wait == Wait::Signalled) {
      TLOG("WARNING: Second stop signal: ending now, %d answers given up (neither written nor "
           "queued)",
           client->Unsettled());
    }
  }
  exit->raise();
  return ok();
}

void program::run() {
  const Config& cfg = *config;
  TLOG("Tolvane v%s starting...", kVersion);
  TLOG("Portal API URL: %s", cfg.PortalAPIURL);
  TLOG("Portal WebSocket URL: %s", cfg.PortalURL);
  // A proxy that is set but unusable must not turn into a direct connection.
  std::optional<ProxyURL> proxy;
  if (!cfg.PortalProxy.empty()) {
    auto parsed = ProxyURL::Parse(cfg.PortalProxy);
    if (!parsed) TFATAL("Invalid portal proxy ([Portal] Proxy): %v", parsed.error());
    proxy = std::move(*parsed);
    TLOG("Portal proxy: %s", proxy->Redacted());
  }
  SetPortalProxy(proxy);
  status::SetPortalProxy(proxy ? proxy->hostPort() : "");
  startStatusServer();

  std::string agentID = cfg.AgentID;
  std::string agentCode;
  if (agentID.empty()) {
    TLOG("No agent ID found - registering with portal...");
    auto reg = RegisterWithPortal(cfg.PortalAPIURL, kVersion);
    if (!reg) TFATAL("Registration failed: %v", reg.error());
    agentID = reg->ID;
    agentCode = reg->Code;
    TLOG("");
    TLOG("%s", kBanner);
    TLOG("  AGENT REGISTERED SUCCESSFULLY");
    TLOG("%s", kBanner);
    TLOG("  Agent ID:   %s", agentID);
    TLOG("  Agent Code: %s", agentCode);
    TLOG("%s", kBanner);
    TLOG("");
    if (auto saved = config->SaveAgentID(agentID); !saved) {
      TLOG("WARNING: Could not save agent ID to config: %v", saved.error());
      TLOG("  Manually add to config.ini: AgentID=%s", agentID);
    }
  }

  auto details = GetAgentDetails(cfg.PortalAPIURL, agentID);
  if (!details) TFATAL("Failed to check agent status: %v", details.error());
  AgentDetail agent = std::move(*details);
  if (agentCode.empty()) agentCode = agent.Code;
  showIdentity(agentCode, agent);

  if (agent.Status == "UNASSIGNED") {
    TLOG("");
    TLOG("%s", kBanner);
    TLOG("  WAITING FOR ASSIGNMENT");
    TLOG("%s", kBanner);
    TLOG("  Agent Code: %s", agentCode);
    TLOG("  Go to Tolvane Portal and assign this agent");
    TLOG("  using the code above");
    TLOG("%s", kBanner);
    TLOG("");
    auto assigned = WaitForAssignment(cfg.PortalAPIURL, agentID, agentCode, cfg.StatusPollInterval);
    if (!assigned) TFATAL("Assignment failed: %v", assigned.error());
    agent = std::move(*assigned);
  }

  if (agent.Status == "ERROR") {
    TLOG("WARNING: Agent is in ERROR state, attempting recovery...");
  } else if (agent.Status == "ONLINE" || agent.Status == "OFFLINE" || agent.Status == "ASSIGNED") {
    TLOG("Agent status: %s", agent.Status);
  } else {
    TFATAL("Unexpected agent status: %s", agent.Status);
  }

  showIdentity(agentCode, agent);
  if (agent.Company) TLOG("Company: %s", agent.Company->Name);
  if (agent.Terminal) TLOG("Terminal: %s", agent.Terminal->Name);

  const TerminalChoice terminal = ChooseTerminal(agent.Terminal ? &*agent.Terminal : nullptr, cfg);
  const std::string& baseURL = terminal.baseURL;
  if (terminal.fromPortal) {
    TLOG("Using POS config from portal:");
    TLOG("  Terminal: %s", agent.Terminal->Name);
    TLOG("  Base URL: %s", baseURL);
  } else if (!baseURL.empty()) {
    TLOG("Using local POS config:");
    TLOG("  Base URL: %s", baseURL);
  } else {
    TFATAL(
        "No POS terminal configuration available! Assign a terminal in the portal or set POS "
        "BaseURL in config.ini.");
  }

  status::SetTerminalAddress(baseURL);
  auto pos = NewPOSClient(baseURL, terminal.bearerToken, terminal.pinCode, cfg.POSTimeout,
                          cfg.DebugPOS);
  TLOG("Testing POS terminal connection...");
  if (auto tested = pos->TestConnection(); !tested) {
    TLOG("WARNING: Failed to connect to POS terminal: %v", tested.error());
    TLOG("Continuing anyway - will retry on each request");
  } else {
    TLOG("POS terminal connection successful");
  }

  auto heartbeatStop = std::make_shared<StopSignal>();
  std::thread([api = cfg.PortalAPIURL, agentID, interval = cfg.HeartbeatInterval, heartbeatStop] {
    StartHeartbeat(api, agentID, kVersion, interval, *heartbeatStop);
  }).detach();

  std::string queuePath = resolveAgainst(executableDir(), cfg.QueueFilePath);
  auto queue = NewOfflineQueue(queuePath, cfg.QueueMaxSize);
  TLOG("Offline queue initialized: %s (max %d)", queuePath, cfg.QueueMaxSize);
  status::SetQueue(
      queuePath, [queue] { return queue->Depth(); }, [queue] { return queue->HeldInMemory(); });

  auto client = WSClient::NewWSClient(cfg.PortalURL, agentID, cfg.ConnectionTimeout,
                                      cfg.POSTimeout, pos, queue, proxy);
  client->SetReconnectJitter(cfg.ReconnectJitter);
  wsClient.store(client);
  TLOG("Starting WebSocket client...");
  client->StartRun();

  exit->wait();
  heartbeatStop->raise();
  TLOG("Tolvane stopped");
}

}  // namespace tolvane
