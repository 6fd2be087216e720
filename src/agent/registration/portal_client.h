#pragma once
// The portal's REST API: registration, the agent's record and the wait for
// assignment, and the heartbeat. The portal needs no credentials; every call
// goes through the shared HTTP engine with TCP keep-alive and an overall
// limit of kPortalCallTimeout (connecting, sending and reading the whole
// answer), so a portal that accepts the connection and never answers fails
// the call with "failed to contact portal: ..." instead of holding up the
// start-up or the heartbeat for ever.

#include <optional>
#include <string>

#include "agent/registration/records.h"
#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/core/stop_signal.h"
#include "platform/proxyurl/proxy_url.h"

namespace tolvane {

inline constexpr Duration kPortalCallTimeout = std::chrono::seconds(30);

// Replaces kPortalCallTimeout for every later call; a zero or negative value
// restores it. For tests, which cannot wait 30 s.
void SetPortalCallTimeoutForTest(Duration limit);

// The HTTP proxy every later portal call tunnels through; none: direct (the
// default). Set once at start-up, before the first call.
void SetPortalProxy(std::optional<ProxyURL> proxy);

Result<RegistrationResponse> RegisterWithPortal(const std::string& apiURL,
                                                const std::string& version);

// The agent ID as the texts of failed calls write it: its first four
// characters and "…" (an ID of eight characters or fewer: "…" alone).
std::string ShortAgentID(std::string_view agentID);

// The URL in a failed call's text (and so in the log line it makes) carries
// the agent ID only as ShortAgentID writes it; so does SendHeartbeat's.
Result<AgentDetail> GetAgentDetails(const std::string& apiURL, const std::string& agentID);

// Polls until the agent is "ASSIGNED" or "ONLINE" (returns that record) or
// "ERROR" (returns "agent is in ERROR state"). Never gives up otherwise.
Result<AgentDetail> WaitForAssignment(const std::string& apiURL, const std::string& agentID,
                                      const std::string& code, Duration pollInterval);

Result<HeartbeatResponse> SendHeartbeat(const std::string& apiURL, const std::string& agentID,
                                        const std::string& version);

// Sends a heartbeat at once and then at every tick of the period until stop
// is raised. Failures are logged; nothing else stops it.
void StartHeartbeat(const std::string& apiURL, const std::string& agentID,
                    const std::string& version, Duration interval, const StopSignal& stop);

}  // namespace tolvane
