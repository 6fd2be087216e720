#include "agent/status/status.h"
#include "agent/websocket/ws_client.h"
#include "platform/core/log.h"

namespace tolvane {

Status WSClient::sendTypedResponse(const std::string& type, const std::string& requestID,
                                   bool success, std::optional<MessagePayload> payload,
                                   const std::string& errorText) {
  WSMessage msg;
  msg.Type = type;
  msg.RequestID = requestID;
  msg.Success = success;
  msg.Payload = std::move(payload);
  if (!errorText.empty()) msg.Error = errorText;

  // Held across the send and the queuing, so an answer that misses this
  // connection is in the queue before anyone can replay it.
  std::lock_guard lock(connMutex);
  auto sent = sendMessage(msg);
  if (!sent && queue) {
    TLOG("Connection lost, queuing response (requestId=%s)", requestID);
    if (auto queued = queue->Enqueue(msg); !queued) {
      TLOG("Failed to queue message: %v", queued.error());
    } else {
      status::AnswerQueued();
    }
  }
  return sent;
}

void WSClient::replayQueue() {
  if (!queue) return;
  std::vector<WSMessage> messages = queue->Drain();
  if (messages.empty()) return;
  TLOG("Replaying %d queued messages...", messages.size());

  std::lock_guard lock(connMutex);
  for (size_t i = 0; i < messages.size(); ++i) {
    const WSMessage& msg = messages[i];
    auto sent = sendMessage(msg);
    if (sent) {
      TLOG("Replayed queued message: type=%s requestId=%s", msg.Type, msg.RequestID);
      status::Replayed(msg.RequestID);
      continue;
    }
    TLOG("Failed to replay message (requestId=%s): %v \xE2\x80\x94 re-queuing", msg.RequestID,
         sent.error());
    for (size_t j = i; j < messages.size(); ++j) {
      if (auto queued = queue->Enqueue(messages[j]); !queued)
        TLOG("Failed to queue message: %v", queued.error());
    }
    return;
  }
}

}  // namespace tolvane
