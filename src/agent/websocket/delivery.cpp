#include "agent/status/status.h"
#include "agent/websocket/loop_wait.h"
#include "agent/websocket/ws_client.h"
#include "platform/core/log.h"
#include "platform/eventloop/event_loop.h"

namespace tolvane {

// Writes one message on the current connection. A failed write marks the
// connection lost; the reader finds out when its next read fails.
void WSClient::send(std::string text, SendDone done) {
  if (!conn) return done(fail("not connected"), std::move(text));
  std::uint64_t gen = generation;
  conn->send(std::move(text), [self = shared_from_this(), gen, done = std::move(done)](
                                  Status written, std::string message) {
    if (!written) {
      if (gen == self->generation) self->setConnected(false);
      return done(fail(Sprintf("failed to send message: %v", written.error())), std::move(message));
    }
    done(ok(), std::move(message));
  });
}

void WSClient::deliver(Answer answer, Done done) {
  if (holding && conn) {
    held.push_back(Held{std::move(answer), std::move(done)});
    return;
  }
  std::string text = std::move(answer.text);
  answer.text.clear();
  ++inTransit;
  send(std::move(text), [self = shared_from_this(), answer = std::move(answer),
                         done = std::move(done)](Status sent, std::string message) mutable {
    if (sent) {
      self->giveBuffer(std::move(message));
      self->transitEnded();
      return done(sent);
    }
    answer.text = std::move(message);
    // Settled only once the queue has synced it to its file.
    self->queueAnswer(std::move(answer), [self, sent, done = std::move(done)] {
      self->transitEnded();
      done(sent);
    });
  });
}

// Hands the answer to the queue at once (so a replay that starts later finds
// it, in order); the queue's writer syncs it off the loop, and then runs on
// the loop again.
void WSClient::queueAnswer(Answer answer, std::function<void()> then) {
  if (!queue) return then();
  TLOG("Connection lost, queuing response (requestId=%s)", answer.requestID);
  if (!answer.envelope) {
    auto envelope = decodeAnswer(answer.text);
    if (!envelope) {
      TLOG("Failed to queue message: %v", envelope.error());
      return then();
    }
    answer.envelope = std::move(*envelope);
  }
  queue->EnqueueAsync(std::move(*answer.envelope), [then = std::move(then)](Status queued) mutable {
    loop::post([queued = std::move(queued), then = std::move(then)] {
      if (!queued)
        TLOG("Failed to queue message: %v", queued.error());
      else
        status::AnswerQueued();
      then();
    });
  });
}

void WSClient::releaseHeld() {
  holding = false;
  auto waiting = std::move(held);
  held.clear();
  for (auto& h : waiting) deliver(std::move(h.answer), std::move(h.done));
}

Status WSClient::sendTypedResponse(const std::string& type, const std::string& requestID,
                                   bool success, std::optional<MessagePayload> payload,
                                   const std::string& errorText) {
  WSMessage msg;
  msg.Type = type;
  msg.RequestID = requestID;
  msg.Success = success;
  msg.Payload = std::move(payload);
  if (!errorText.empty()) msg.Error = errorText;
  return awaitOnLoop<Status>(
      [self = shared_from_this(), msg = std::move(msg)](std::function<void(Status)> done) mutable {
        self->deliverEnvelope(std::move(msg), std::move(done));
      },
      fail("sendTypedResponse: called on the event loop"));
}

void WSClient::deliverEnvelope(WSMessage msg, Done done) {
  auto text = encodeMessage(msg);
  if (!text) {
    Status why = fail(Sprintf("failed to marshal message: %v", text.error()));
    Answer answer{msg.RequestID, "", std::move(msg)};
    return queueAnswer(std::move(answer), [why, done = std::move(done)] { done(why); });
  }
  std::string requestID = msg.RequestID;
  deliver(Answer{std::move(requestID), std::move(*text), std::move(msg)}, std::move(done));
}

void WSClient::replayQueue() {
  awaitOnLoop<bool>([self = shared_from_this()](std::function<void(bool)> done) {
    self->replayAsync([done] { done(true); });
  });
}

// Hands the whole queue to the connection at once, oldest first; the
// outgoing queue keeps that order, and answers held since the connect go
// out after it. The queue file keeps the drained messages until the replay
// has ended, so a crash meanwhile loses none of them. done runs once every
// replayed message is written or back in the queue, and the file has
// dropped the delivered ones.
void WSClient::replayAsync(std::function<void()> done) {
  std::vector<WSMessage> messages;
  if (queue) messages = queue->Drain();
  if (messages.empty()) {
    releaseHeld();
    return done();
  }
  TLOG("Replaying %d queued messages...", messages.size());

  struct Replay {
    std::vector<WSMessage> messages;
    std::size_t outstanding = 0;
    std::size_t sent = 0;
    bool failed = false;
    std::function<void()> done;
  };
  auto r = std::make_shared<Replay>();
  r->messages = std::move(messages);
  r->outstanding = r->messages.size();
  r->done = std::move(done);

  auto self = shared_from_this();
  // Writes complete in order. The first failure ends the replay: that
  // message and every later one stay queued, in order and in the file,
  // ahead of whatever was queued meanwhile; the later ones then fail too
  // (the stream is unusable) and are not counted again. The file drops the
  // delivered ones once, when the last write has completed.
  auto onResult = [self, r](std::size_t i, const Status& sent) {
    if (!r->failed) {
      const WSMessage& msg = r->messages[i];
      if (sent) {
        ++r->sent;
        TLOG("Replayed queued message: type=%s requestId=%s", msg.Type, msg.RequestID);
        status::Replayed(msg.RequestID);
      } else {
        r->failed = true;
        TLOG("Failed to replay message (requestId=%s): %v \xE2\x80\x94 re-queuing", msg.RequestID,
             sent.error());
      }
    }
    if (--r->outstanding == 0) {
      // The queue's writer drops the delivered ones from the file; the
      // replay ends once it has (the loop goes on meanwhile).
      self->queue->FinishReplayAsync(r->sent, [r] { loop::post([r] { r->done(); }); });
    }
  };

  for (std::size_t i = 0; i < r->messages.size(); ++i) {
    auto text = encodeMessage(r->messages[i]);
    if (!text) {
      // Nothing after it is handed over: it and the rest go back.
      Status why = fail(Sprintf("failed to marshal message: %v", text.error()));
      std::size_t skipped = r->messages.size() - i;
      r->outstanding -= skipped - 1;
      onResult(i, why);
      break;
    }
    send(std::move(*text), [onResult, i](Status sent, std::string) { onResult(i, sent); });
  }
  releaseHeld();
}

}  // namespace tolvane
