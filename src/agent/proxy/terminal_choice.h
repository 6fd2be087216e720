#pragma once
// Which POS terminal the agent talks to: the portal's, when the portal gives
// it an address, else the one in the configuration. The start-up and -check
// both ask here, so that -check tests the terminal the agent would use.

#include <string>

#include "agent/config/config.h"
#include "agent/registration/records.h"

namespace tolvane {

// The port of a portal terminal whose record names none (0).
inline constexpr std::int64_t kDefaultPOSPort = 3566;

struct TerminalChoice {
  std::string baseURL;  // empty: neither the portal nor the configuration names one
  std::string bearerToken;
  std::string pinCode;
  bool fromPortal = false;
};

// The portal's terminal (portal may be null) replaces the local settings
// entirely: "http://address:port", its token, even an empty one, and no PIN.
TerminalChoice ChooseTerminal(const Terminal* portal, const Config& cfg);

}  // namespace tolvane
