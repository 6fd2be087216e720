#pragma once
// The portal's REST API: registration, the agent's record and the wait for
// assignment, and the heartbeat. The portal needs no credentials; every call
// goes through the shared HTTP engine with a connect time limit and TCP
// keep-alive but no overall limit, so a slow portal is waited for while one
// whose host has vanished is noticed.

#include <string>

#include "agent/registration/records.h"
#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/core/stop_signal.h"

namespace tolvane {

Result<RegistrationResponse> RegisterWithPortal(const std::string& apiURL,
                                                const std::string& version);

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
