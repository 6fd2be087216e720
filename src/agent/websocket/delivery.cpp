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
    if (auto queued = queue->Enqueue(msg); !queued) TLOG("Failed to queue message: %v", queued.error());
  }
  return sent;
}

void WSClient::replayQueue() {
  if (!queue) return;
  // The queue file keeps the drained messages until FinishReplay says how
  // many went out, so a crash during the replay loses none of them.
  std::vector<WSMessage> messages = queue->Drain();
  if (messages.empty()) return;
  TLOG("Replaying %d queued messages...", messages.size());

  size_t sent = 0;
  {
    std::lock_guard lock(connMutex);
    for (; sent < messages.size(); ++sent) {
      const WSMessage& msg = messages[sent];
      auto result = sendMessage(msg);
      if (!result) {
        TLOG("Failed to replay message (requestId=%s): %v \xE2\x80\x94 re-queuing", msg.RequestID,
             result.error());
        break;
      }
      TLOG("Replayed queued message: type=%s requestId=%s", msg.Type, msg.RequestID);
    }
  }
  // Outside connMutex: the file rewrite need not hold up live answers, and
  // anything they queue meanwhile stays behind the unsent rest.
  queue->FinishReplay(sent);
}

}  // namespace tolvane
