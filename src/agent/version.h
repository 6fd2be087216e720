#pragma once

namespace tolvane {

// The agent's version, sent at registration, with every heartbeat, in the
// "connect" message and in every health report.
inline constexpr const char kVersion[] = "1.0.0";

}  // namespace tolvane
