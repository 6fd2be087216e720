#include "agent/registration/portal_client.h"

#include <algorithm>
#include <atomic>

#include "agent/registration/identity.h"
#include "agent/status/status.h"
#include "platform/core/clock.h"
#include "platform/core/log.h"
#include "platform/core/mutex.h"
#include "platform/http/http.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Periods of zero or less are replaced when the configuration is read; this
// is the last line of defence against polling without pause.
constexpr Duration kFallbackPeriod = 5s;

// Zero means no override. Relaxed order is enough because no other data is published along with
// this number.
std::atomic<Duration::rep> callTimeoutForTest{0};

Mutex proxyMu;
std::optional<ProxyURL> portalProxy TOLVANE_GUARDED_BY(proxyMu);

// Returns a copy, so proxyMu is released before the request is sent and a slow call cannot block
// SetPortalProxy.
std::optional<ProxyURL> currentProxy() {
  MutexLock lock(proxyMu);
  return portalProxy;
}

Duration callTimeout() {
  const Duration forTest{callTimeoutForTest.load(std::memory_order_relaxed)};
  return forTest > Duration::zero() ? forTest : kPortalCallTimeout;
}

http::Request portalRequest(std::string method, std::string url) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = callTimeout();
  // Connecting may not outlast the whole call: a 10 s limit gives 10 s to connect, a 60 s limit
  // gives 30 s.
  req.connectTimeout = std::min<Duration>(30s, req.timeout);
  req.tcpKeepAlive = true;
  req.proxy = currentProxy();
  return req;
}

http::Request jsonPost(std::string url, std::string body) {
  http::Request req = portalRequest("POST", std::move(url));
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  return req;
}

// The texts of a failed exchange: "failed to contact portal: %v" for a
// request that got no answer, "failed to read response: %v" for a body cut
// short. Requests whose URL cannot be formed only exist where a caller builds
// one itself (GetAgentDetails), which passes its own text.
Error exchangeError(const http::Failure& f, const char* createText = "failed to contact portal: %v") {
  switch (f.kind) {
    case http::FailureKind::CreateRequest:
      return Error{Sprintf(createText, f.message)};
    case http::FailureKind::ReadBody:
      return Error{Sprintf("failed to read response: %v", f.message)};
    // Leaves the switch for the shared text below, which also covers a kind that has no case of
    // its own.
    case http::FailureKind::Exchange:
      break;
  }
  return Error{Sprintf("failed to contact portal: %v", f.message)};
}

// Zero and negative periods become 5 s, and any positive one passes unchanged.
Duration positive(Duration period) { return period > Duration::zero() ? period : kFallbackPeriod; }

// The agent ID is the agent's credential with the portal, and the texts of
// failed calls go into the log (one line per interval while the portal is
// away, readable by the adm group and in the journal): the URL of the call
// in such a text carries only the ID's first characters.
Error withShortAgentID(Error e, std::string_view agentID) {
  if (agentID.empty()) return e;
  const std::string inURL = "/api/agents/" + std::string(agentID);
  const std::string shortened = "/api/agents/" + ShortAgentID(agentID);
  std::string& text = e.message;
  for (size_t at = text.find(inURL); at != std::string::npos;
       at = text.find(inURL, at + shortened.size()))
    text.replace(at, inURL.size(), shortened);
  return e;
}

}  // namespace

std::string ShortAgentID(std::string_view agentID) {
  // Four characters of a UUID tell agents apart in a log; the rest would
  // let anyone who reads it act as the agent.
  constexpr size_t kShown = 4;
  const size_t shown = agentID.size() > 2 * kShown ? kShown : 0;
  return std::string(agentID.substr(0, shown)) + "\u2026";
}

// Requests already built keep the proxy they copied; an empty optional removes the setting for
// later ones.
void SetPortalProxy(std::optional<ProxyURL> proxy) {
  MutexLock lock(proxyMu);
  portalProxy = std::move(proxy);
}

// A limit of zero or less brings back kPortalCallTimeout, because callTimeout only honours
// positive values.
void SetPortalCallTimeoutForTest(Duration limit) {
  callTimeoutForTest.store(limit.count(), std::memory_order_relaxed);
}

Result<RegistrationResponse> RegisterWithPortal(const std::string& apiURL,
                                                const std::string& version) {
  // An unknown host name or IP address is sent as an empty string and does not stop the
  // registration.
  std::string host = hostName().value_or("");
  std::string ip = getLocalIP();
  TLOG("Registering with portal at %s", apiURL);
  std::string body = encodeRegistrationRequest(host, ip, std::string(kOSName) + "/" + std::string(kArchName), version);

  auto outcome = http::perform(jsonPost(apiURL + "/api/agents/register", std::move(body)));
  if (!outcome) return std::unexpected(exchangeError(outcome.error()));
  const http::Response& resp = *outcome;
  if (resp.status != 200 && resp.status != 201)
    return fail(Sprintf("registration failed (HTTP %d): %s", resp.status, resp.body));

  auto reg = decodeRegistrationResponse(resp.body);
  if (!reg) return fail(Sprintf("failed to parse response: %v", reg.error()));
  // A 200 or 201 can still carry a refusal in its body, so this must come before the ID and code
  // are used.
  if (!reg->Error.empty()) return fail(Sprintf("registration failed: %s", reg->Error));
  TLOG("Registration successful! Agent ID: %s, Code: %s", reg->ID, reg->Code);
  return reg;
}

Result<AgentDetail> GetAgentDetails(const std::string& apiURL, const std::string& agentID) {
  http::Request req = portalRequest("GET", apiURL + "/api/agents/" + agentID);
  req.headers.emplace_back("X-Agent-Id", agentID);
  auto outcome = http::perform(req);
  if (!outcome)
    return std::unexpected(
        withShortAgentID(exchangeError(outcome.error(), "failed to create request: %v"), agentID));
  const http::Response& resp = *outcome;
  if (resp.status != 200)
    return fail(Sprintf("agent details request failed (HTTP %d): %s", resp.status, resp.body));

  auto detail = decodeAgentDetail(resp.body);
  if (!detail) return fail(Sprintf("failed to parse response: %v", detail.error()));
  if (!detail->Error.empty()) return fail(Sprintf("agent details failed: %s", detail->Error));
  return detail;
}

// Blocks until the portal reports ASSIGNED or ONLINE, which returns the details, or ERROR, which
// fails. Every other outcome leads to another round.
Result<AgentDetail> WaitForAssignment(const std::string& apiURL, const std::string& agentID,
                                      const std::string& code, Duration pollInterval) {
  TLOG("Waiting for admin to assign this agent...");
  TLOG("Agent code: %s", code);
  Duration period = positive(pollInterval);
  Ticker ticker(period);
  for (;;) {
    auto detail = GetAgentDetails(apiURL, agentID);
    // A failed check is only logged, so a portal outage delays the assignment but does not end the
    // wait.
    if (!detail) {
      TLOG("Status check error: %v", detail.error());
    } else if (detail->Status == "ERROR") {
      return fail("agent is in ERROR state");
    } else if (detail->Status == "ASSIGNED" || detail->Status == "ONLINE") {
      TLOG("Agent assigned!");
      // Either part may be absent even once assigned, so each is tested before its name is read.
      if (detail->Company) TLOG("Company: %s", detail->Company->Name);
      if (detail->Terminal) TLOG("Terminal: %s", detail->Terminal->Name);
      return detail;
    } else if (detail->Status == "UNASSIGNED") {
      TLOG("Still unassigned... (code: %s, polling every %v)", code, period);
    } else {
      TLOG("Unknown status: %s", detail->Status);
    }
    // Waiting comes after the check, so an agent that is already assigned returns without a pause.
    ticker.wait(nullptr);
  }
}

Result<HeartbeatResponse> SendHeartbeat(const std::string& apiURL, const std::string& agentID,
                                        const std::string& version) {
  std::string body = encodeHeartbeatRequest(getLocalIP(), version);
  auto outcome =
      http::perform(jsonPost(apiURL + "/api/agents/" + agentID + "/heartbeat", std::move(body)));
  if (!outcome) return std::unexpected(withShortAgentID(exchangeError(outcome.error()), agentID));
  // Any status is accepted: only the "error" member refuses a heartbeat.
  auto hb = decodeHeartbeatResponse(outcome->body);
  if (!hb) return fail(Sprintf("failed to parse response: %v", hb.error()));
  if (!hb->Error.empty()) return fail(Sprintf("heartbeat failed: %s", hb->Error));
  return hb;
}

// Sends one heartbeat at once, then one per tick until stopped. A failure is logged and passed to
// the status module, and the next attempt is simply the next tick.
void StartHeartbeat(const std::string& apiURL, const std::string& agentID,
                    const std::string& version, Duration interval, const StopSignal& stop) {
  Ticker ticker(positive(interval));
  if (auto hb = SendHeartbeat(apiURL, agentID, version); !hb) {
    TLOG("Initial heartbeat failed: %v", hb.error());
    status::HeartbeatFailed();
  }
  // The stop signal is looked at only in this wait, so a heartbeat already under way first runs to
  // its end or its time limit.
  while (ticker.wait(&stop)) {
    if (auto hb = SendHeartbeat(apiURL, agentID, version); !hb) {
      TLOG("Heartbeat failed: %v", hb.error());
      status::HeartbeatFailed();
    }
  }
}

}  // namespace tolvane
