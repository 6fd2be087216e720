#include "agent/status/status.h"
#include "agent/websocket/ws_client.h"
#include "agent/websocket/request_pool.h"
#include "platform/core/log.h"

namespace tolvane {

void WSClient::handleMessage(const WSMessage& msg) {
  const std::string& type = msg.Type;
  if (type == "ping") {
    handlePing(msg);
  } else if (type == "error") {
    TLOG("Received error from server: %v", describePayload(msg.Payload));
    errorCount.fetch_add(1);
    status::ErrorCounted();
  } else if (type == "request") {
    auto self = shared_from_this();
    requests->post([self, msg] { self->handleRequest(msg); });
  } else if (type == "connect_ack") {
    TLOG("Connection acknowledged by server");
  } else if (type == "config_update") {
    handleConfigUpdate(msg);
  } else {
    TLOG("Unknown message type: %s", type);
    errorCount.fetch_add(1);
    status::ErrorCounted();
  }
}

void WSClient::handlePing(const WSMessage& ping) {
  WSMessage pong;
  pong.Type = "pong";
  pong.RequestID = ping.RequestID;
  std::lock_guard lock(connMutex);
  if (auto sent = sendMessage(pong); !sent) TLOG("Failed to send pong: %v", sent.error());
}

void WSClient::handleConfigUpdate(const WSMessage& msg) {
  TLOG("Received config update from server");
  auto update = readConfigUpdatePayload(msg);
  if (!update) {
    if (update.error().fault == PayloadFault::Write)
      TLOG("Failed to marshal config update payload: %v", update.error().error);
    else
      TLOG("Failed to parse config update payload: %v", update.error().error);
    return;
  }
  if (update->POSBaseURL.empty()) {
    TLOG("Config update missing POSBaseURL, ignoring");
    return;
  }
  UpdatePOSClient(update->POSBaseURL, update->POSBearerToken, update->POSPinCode);

  WSMessage ack;
  ack.Type = "config_update_response";
  ack.RequestID = msg.RequestID;
  ack.Success = true;
  ack.Payload = json::Value(json::Value::Object{{"posBaseUrl", json::Value(update->POSBaseURL)}});
  std::lock_guard lock(connMutex);
  if (auto sent = sendMessage(ack); !sent) TLOG("Failed to send config update ack: %v", sent.error());
}

void WSClient::UpdatePOSClient(const std::string& baseURL, const std::string& bearerToken,
                               const std::string& pinCode) {
  std::unique_lock lock(posClientMu);
  TLOG("Updating POS client config:");
  TLOG("  Old Base URL: %s", posClient->baseURL());
  TLOG("  New Base URL: %s", baseURL);
  // A pushed update never changes the debug switch set at start-up.
  posClient = NewPOSClient(baseURL, bearerToken, pinCode, posTimeout, posClient->debugPOS());
  status::SetTerminalAddress(baseURL);
  if (auto tested = posClient->TestConnection(); !tested)
    TLOG("WARNING: New POS terminal not reachable: %v", tested.error());
  else
    TLOG("POS terminal connection verified with new config");
}

}  // namespace tolvane
