#include "agent/proxy/terminal_choice.h"

#include "platform/core/format.h"

namespace tolvane {

TerminalChoice ChooseTerminal(const Terminal* portal, const Config& cfg) {
  TerminalChoice choice;
  if (portal != nullptr && !portal->IPAddress.empty()) {
    const std::int64_t port = portal->Port == 0 ? kDefaultPOSPort : portal->Port;
    choice.baseURL = Sprintf("http://%s:%d", portal->IPAddress, port);
    choice.bearerToken = portal->BearerToken;
    choice.fromPortal = true;
  } else if (!cfg.POSBaseURL.empty()) {
    choice.baseURL = cfg.POSBaseURL;
    choice.bearerToken = cfg.POSBearerToken;
    choice.pinCode = cfg.POSPinCode;
  }
  return choice;
}

}  // namespace tolvane
