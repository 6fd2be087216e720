/*
 * Routes each decoded server message to its handler on the event loop and applies pushed terminal
 * settings. handleMessage moves the work onto the loop, and dispatchMessage picks a branch by the
 * message's type text. Replies to pings and config updates go through send rather than deliver, so
 * one that cannot be written is logged and dropped, not queued for replay. A config update swaps
 * the shared POS client under posClientMu, then tests the new one and acknowledges afterwards.
 */
#include "agent/status/status.h"
#include "agent/websocket/loop_wait.h"
#include "agent/websocket/ws_client.h"
#include "platform/core/log.h"

namespace tolvane {

// Completes as soon as dispatchMessage returns; work a handler started asynchronously, such as the
// check of new settings, may still be running then.
void WSClient::handleMessage(const WSMessage& msg) {
  awaitOnLoop<bool>([self = shared_from_this(), msg](std::function<void(bool)> done) {
    WSMessage copy = msg;
    self->dispatchMessage(std::move(copy));
    done(true);
  });
}

void WSClient::dispatchMessage(WSMessage&& msg) {
  // A reference into msg, so it must not be read after the request branch has moved msg away.
  const std::string& type = msg.Type;
  if (type == "ping") {
    handlePing(msg);
  } else if (type == "error") {
    TLOG("Received error from server: %v", describePayload(msg.Payload));
    errorCount.fetch_add(1);
    status::ErrorCounted();
  } else if (type == "request") {
    handleRequest(std::move(msg));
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
  // Echoes the ping's ID so that the pong can be matched to it.
  pong.RequestID = ping.RequestID;
  auto text = encodeMessage(pong);
  if (!text) {
    TLOG("Failed to send pong: %v", Error{Sprintf("failed to marshal message: %v", text.error())});
    return;
  }
  send(std::move(*text), [](Status sent, std::string) {
    if (!sent) TLOG("Failed to send pong: %v", sent.error());
  });
}

// The status check of the new settings runs while the client goes on
// reading and answering; the acknowledgement follows the check.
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
  // Without a URL the current client stays in place and no acknowledgement is sent.
  if (update->POSBaseURL.empty()) {
    TLOG("Config update missing POSBaseURL, ignoring");
    return;
  }
  // Copies for the callback below, which can run after msg and update are gone.
  std::string baseURL = update->POSBaseURL;
  std::string requestID = msg.RequestID;
  updatePOSClient(update->POSBaseURL, update->POSBearerToken, update->POSPinCode,
                  [self = shared_from_this(), baseURL, requestID] {
                    WSMessage ack;
                    ack.Type = "config_update_response";
                    ack.RequestID = requestID;
                    // Says that the settings were taken over, not that the terminal answered: the
                    // callback runs after a failed check too and is not told its result.
                    ack.Success = true;
                    ack.Payload = json::Value(
                        json::Value::Object{{"posBaseUrl", json::Value(baseURL)}});
                    auto text = encodeMessage(ack);
                    if (!text) {
                      TLOG("Failed to send config update ack: %v",
                           Error{Sprintf("failed to marshal message: %v", text.error())});
                      return;
                    }
                    self->send(std::move(*text), [](Status sent, std::string) {
                      if (!sent) TLOG("Failed to send config update ack: %v", sent.error());
                    });
                  });
}

void WSClient::updatePOSClient(const std::string& baseURL, const std::string& bearerToken,
                               const std::string& pinCode, std::function<void()> done) {
  std::shared_ptr<const POSClient> replacement;
  {
    // Held across reading the old client's settings and replacing it, so no other holder of the
    // lock sees a half-made change.
    WriterLock lock(posClientMu);
    TLOG("Updating POS client config:");
    TLOG("  Old Base URL: %s", posClient->baseURL());
    TLOG("  New Base URL: %s", baseURL);
    // A pushed update never changes the debug switch set at start-up. The
    // new client takes over at once, before its check and whatever its
    // outcome.
    posClient = NewPOSClient(baseURL, bearerToken, pinCode, posTimeout, posClient->debugPOS());
    // A second reference, so the check below runs on this very client without the lock, even if
    // another update replaces posClient meanwhile.
    replacement = posClient;
  }
  status::SetTerminalAddress(baseURL);
  replacement->TestConnectionAsync([done = std::move(done)](Status tested) {
    if (!tested)
      TLOG("WARNING: New POS terminal not reachable: %v", tested.error());
    else
      TLOG("POS terminal connection verified with new config");
    done();
  });
}

}  // namespace tolvane
