#include <thread>

#include "agent/registration/identity.h"
#include "agent/status/status.h"
#include "agent/version.h"
#include "agent/websocket/ws_client.h"
#include "platform/core/log.h"

namespace tolvane {

void WSClient::startHealthReporter() {
  healthTicker.emplace(healthInterval);
  auto self = shared_from_this();
  std::thread([self] {
    while (self->healthTicker->wait(&self->stopChan)) {
      if (self->IsConnected()) self->sendHealthReport();
    }
  }).detach();
}

void WSClient::sendHealthReport() {
  std::string host = hostName().value_or("");
  // The probe runs before connMutex is taken: it can last the POS time limit.
  bool reachable = getPOSClient()->TestConnection().has_value();
  std::int64_t errors = errorCount.exchange(0);

  std::lock_guard lock(connMutex);
  auto up = std::chrono::steady_clock::now() - startTime;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(up);
  double uptime = static_cast<double>(whole.count()) +
                  static_cast<double>((up - whole).count()) / 1e9;

  HealthPayload payload;
  payload.Version = kVersion;
  payload.Hostname = host;
  payload.OS = kOSName;
  payload.Arch = kArchName;
  payload.PosReachable = reachable;
  payload.UptimeSeconds = uptime;
  payload.ErrorCount = errors;
  payload.ConnectedSince = rfc3339Local(connectedSince);
  WSMessage msg;
  msg.Type = "health";
  msg.Payload = std::move(payload);
  if (auto sent = sendMessage(msg); !sent) {
    TLOG("Failed to send health report: %v", sent.error());
  } else {
    status::HealthSent();
  }
}

}  // namespace tolvane
