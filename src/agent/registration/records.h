#pragma once
// The bodies of the portal's REST API: the registration and heartbeat
// requests the agent writes, and the answers it reads, by the agent's JSON
// rules (unknown members ignored, keys matched exactly or else without
// regard to case, a member of the wrong type fails the whole answer).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace tolvane {

struct RegistrationResponse {
  std::string ID;
  std::string Code;
  std::string Error;  // the portal's reason when it refuses
};

struct Company {
  std::string ID;
  std::string Name;
};

struct Terminal {
  std::string ID;
  std::string Name;
  std::string IPAddress;  // empty: the portal supplies no terminal address
  std::int64_t Port = 0;  // 0 or absent: the caller applies the default
  std::string BearerToken;
};

// The agent's record as the portal returns it. Nullable members are absent
// when missing or null.
struct AgentDetail {
  std::string ID;
  std::string Code;
  std::optional<std::string> Hostname;
  std::optional<std::string> OS;
  std::optional<std::string> IPAddress;
  std::optional<std::string> Version;
  std::string Status;
  std::optional<std::string> CompanyID;
  std::optional<std::string> TerminalID;
  std::optional<std::string> LastHeartbeat;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::optional<::tolvane::Company> Company;
  std::optional<::tolvane::Terminal> Terminal;
  std::string Error;
};

struct HeartbeatResponse {
  std::string Status;
  std::string Error;
};

Result<RegistrationResponse> decodeRegistrationResponse(std::string_view text);
// "port" takes a whole JSON number (8080 or 8080.0); a fraction fails.
Result<AgentDetail> decodeAgentDetail(std::string_view text);
Result<HeartbeatResponse> decodeHeartbeatResponse(std::string_view text);

// {"hostname":..,"ipAddress":..,"os":..,"version":..}
std::string encodeRegistrationRequest(std::string_view hostname, std::string_view ipAddress,
                                      std::string_view os, std::string_view version);
// {"ipAddress":..,"version":..}
std::string encodeHeartbeatRequest(std::string_view ipAddress, std::string_view version);

}  // namespace tolvane
