#include <boost/asio/steady_timer.hpp>

#include "agent/status/status.h"
#include "agent/websocket/loop_wait.h"
#include "agent/websocket/ws_client.h"
#include "platform/core/log.h"
#include "platform/eventloop/asio_loop.h"
#include "platform/eventloop/event_loop.h"

namespace tolvane {

// The timer that looks at the acknowledgement while answers are outstanding.
struct WSClient::AckWatch {
  AckWatch() : timer(loop::ioContext()) {}
  boost::asio::steady_timer timer;
  bool armed = false;
};

// One replay of the queue on one connection. The queue file keeps the
// drained lines until the replay ends: once every message written is
// acknowledged, or once the connection is lost; then the file drops the
// acknowledged ones (always the first ones) and the rest go back to the
// front of the queue.
struct WSClient::ReplayBatch {
  std::vector<QueuedMessage> messages;
  std::size_t outstanding = 0;  // writes not yet completed
  std::size_t written = 0;      // written whole, a prefix of messages
  std::size_t acked = 0;        // acknowledged, a prefix of the written ones
  bool failed = false;          // a write failed: nothing after it counts
  bool lost = false;            // the connection can acknowledge no more
  bool finished = false;
  // A later replay on the same connection drained this batch again and
  // ends it in its stead.
  bool superseded = false;
  std::function<void()> done;
};

// Writes one message on the current connection. A failed write marks the
// connection lost; the reader finds out when its next read fails. What the
// connection took before is then in doubt, and goes back to the queue ahead
// of the failed message.
void WSClient::send(std::string text, SendDone done) {
  if (!conn) return done(fail("not connected"), std::move(text));
  std::uint64_t gen = generation;
  conn->send(std::move(text), [self = shared_from_this(), gen, done = std::move(done)](
                                  Status written, std::string message) {
    if (!written) {
      if (gen == self->generation) {
        self->setConnected(false);
        self->requeueUnacknowledged(self->conn.get());
      }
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
  const std::uint64_t gen = generation;
  send(std::move(text), [self = shared_from_this(), gen, answer = std::move(answer),
                         done = std::move(done)](Status sent, std::string message) mutable {
    answer.text = std::move(message);
    if (sent) {
      // Settled once acknowledged, or once queued after all.
      self->written(gen, std::move(answer), nullptr);
      return done(sent);
    }
    // Settled only once the queue has synced it to its file.
    self->queueAnswer(std::move(answer), false, [self, sent, done = std::move(done)] {
      self->transitEnded();
      done(sent);
    });
  });
}

// --- Acknowledgement --------------------------------------------------------

void WSClient::written(std::uint64_t gen, Answer answer, std::shared_ptr<ReplayBatch> replay) {
  if (gen != generation || !conn || !ackable) {
    // Its write completed after the connection was given up: nothing can
    // acknowledge it now.
    return requeue(Unacked{0, std::move(answer), std::move(replay)});
  }
  unacked.push_back(Unacked{conn->bytesHanded(), std::move(answer), std::move(replay)});
  watchAcks();
}

void WSClient::checkAcks(ws::Connection* c) {
  if (unacked.empty() || c == nullptr) return;
  const std::uint64_t acked = c->bytesAcknowledged();
  while (!unacked.empty() && unacked.front().end <= acked) {
    Unacked u = std::move(unacked.front());
    unacked.pop_front();
    acknowledged(u);
  }
}

void WSClient::acknowledged(Unacked& u) {
  if (u.replay) {
    ++u.replay->acked;
    return finishReplayIfDone(u.replay);
  }
  giveBuffer(std::move(u.answer.text));
  transitEnded();
}

// Only while something is outstanding: an idle or a quiet connection keeps
// no timer for this.
void WSClient::watchAcks() {
  if (!ackWatch) ackWatch = std::make_shared<AckWatch>();
  if (ackWatch->armed || unacked.empty()) return;
  ackWatch->armed = true;
  ackWatch->timer.expires_after(kAckPoll);
  ackWatch->timer.async_wait([self = shared_from_this()](const boost::system::error_code&) {
    self->ackWatch->armed = false;
    if (!self->ackable) return;
    self->checkAcks(self->conn.get());
    self->watchAcks();
  });
}

void WSClient::requeue(Unacked u) {
  TLOG("Requeued unacknowledged answer (requestId=%s) after connection loss", u.answer.requestID);
  status::AnswerRequeued();
  // A replayed message still has its line in the file: the replay's end
  // puts it back.
  if (u.replay) return;
  queueAnswer(std::move(u.answer), true, [self = shared_from_this()] { self->transitEnded(); });
}

void WSClient::requeueUnacknowledged(ws::Connection* c) {
  if (ackable) checkAcks(c);  // the last reading
  ackable = false;
  auto lost = std::move(unacked);
  unacked.clear();
  auto r = std::move(replayBatch);
  replayBatch.reset();
  if (r) r->lost = true;
  for (auto& u : lost) requeue(std::move(u));
  if (r) finishReplayIfDone(r);
}

void WSClient::awaitAcks(std::chrono::steady_clock::time_point deadline,
                         std::function<void()> then) {
  if (ackable) checkAcks(conn.get());
  if (unacked.empty() || !conn || !ackable || std::chrono::steady_clock::now() >= deadline)
    return then();
  auto timer = std::make_shared<boost::asio::steady_timer>(loop::ioContext(), kAckPoll);
  timer->async_wait([self = shared_from_this(), timer, deadline,
                     then = std::move(then)](const boost::system::error_code&) mutable {
    self->awaitAcks(deadline, std::move(then));
  });
}

std::size_t WSClient::unacknowledgedForTest() {
  return awaitOnLoop<std::size_t>([self = shared_from_this()](
                                      std::function<void(std::size_t)> done) {
    done(self->unacked.size());
  });
}

// --- Queuing ----------------------------------------------------------------

// Hands the answer to the queue at once (so a replay that starts later finds
// it, in order); the queue's writer syncs it off the loop, and then runs on
// the loop again.
void WSClient::queueAnswer(Answer answer, bool requeued, std::function<void()> then) {
  if (!queue) return then();
  if (!requeued) TLOG("Connection lost, queuing response (requestId=%s)", answer.requestID);
  auto queued = [then = std::move(then), id = answer.requestID](Status st) mutable {
    loop::post([st = std::move(st), then = std::move(then), id = std::move(id)] {
      if (!st)
        TLOG("Failed to queue message (requestId=%s): %v", id, st.error());
      else
        status::AnswerQueued();
      then();
    });
  };
  // Queued as the text it went out as; replayed as that text.
  if (answer.envelope && answer.text.empty())
    return queue->EnqueueAsync(*answer.envelope, std::move(queued));
  queue->EnqueueAsync(
      QueuedMessage{std::move(answer.type), std::move(answer.requestID), std::move(answer.text)},
      std::move(queued));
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
    std::string requestID = msg.RequestID;
    std::string type = msg.Type;
    Answer answer{std::move(requestID), "", std::move(msg), std::move(type)};
    return queueAnswer(std::move(answer), false, [why, done = std::move(done)] { done(why); });
  }
  deliver(Answer{msg.RequestID, std::move(*text), std::nullopt, msg.Type}, std::move(done));
}

// --- Replay -----------------------------------------------------------------

void WSClient::replayQueue() {
  awaitOnLoop<bool>([self = shared_from_this()](std::function<void(bool)> done) {
    self->replayAsync([done] { done(true); });
  });
}

// Hands the whole queue to the connection at once, oldest first; the
// outgoing queue keeps that order, and answers held since the connect go
// out after it. The queue file keeps the drained messages until the replay
// has ended, so neither a crash nor a line that goes dark meanwhile loses
// any of them. done runs once every replayed message is acknowledged or
// back in the queue, and the file has dropped the delivered ones.
void WSClient::replayAsync(std::function<void()> done) {
  std::vector<QueuedMessage> messages;
  if (queue) messages = queue->Drain();
  if (messages.empty()) {
    releaseHeld();
    return done();
  }
  TLOG("Replaying %d queued messages...", messages.size());

  auto r = std::make_shared<ReplayBatch>();
  r->messages = std::move(messages);
  r->outstanding = r->messages.size();
  r->done = std::move(done);
  if (conn && ackable) {
    // An earlier replay on this connection that is still waiting for its
    // acknowledgement was drained again with this one (Drain hands out an
    // unfinished batch again): only the new batch ends the replay.
    if (replayBatch) replayBatch->superseded = true;
    replayBatch = r;
  } else {
    r->lost = true;
  }

  auto self = shared_from_this();
  const std::uint64_t gen = generation;
  // Writes complete in order. The first failure ends the replay: that
  // message and every later one stay queued, in order and in the file,
  // ahead of whatever was queued meanwhile; the later ones then fail too
  // (the stream is unusable) and are not counted again.
  auto onResult = [self, r, gen](std::size_t i, const Status& sent) {
    if (!r->failed) {
      const QueuedMessage& msg = r->messages[i];
      if (sent) {
        ++r->written;
        TLOG("Replayed queued message: type=%s requestId=%s", msg.Type, msg.RequestID);
        status::Replayed(msg.RequestID);
        self->written(gen, Answer{msg.RequestID, "", std::nullopt, msg.Type}, r);
      } else {
        r->failed = true;
        TLOG("Failed to replay message (requestId=%s): %v \xE2\x80\x94 re-queuing", msg.RequestID,
             sent.error());
      }
    }
    --r->outstanding;
    self->finishReplayIfDone(r);
  };

  // Each goes out as the text it was queued as. The batch keeps only what
  // the log lines need; the queue keeps the lines themselves.
  for (std::size_t i = 0; i < r->messages.size(); ++i)
    send(std::move(r->messages[i].Text), [onResult, i](Status sent, std::string) { onResult(i, sent); });
  releaseHeld();
}

void WSClient::finishReplayIfDone(const std::shared_ptr<ReplayBatch>& r) {
  if (r->finished || r->outstanding > 0) return;
  if (!r->lost && !r->superseded && r->acked < r->written) return;
  r->finished = true;
  if (replayBatch == r) replayBatch.reset();
  auto end = [r] {
    loop::post([r] {
      auto done = std::move(r->done);
      r->done = nullptr;
      if (done) done();
    });
  };
  if (r->superseded) return end();
  // The queue's writer drops the delivered ones from the file; the replay
  // ends once it has (the loop goes on meanwhile).
  queue->FinishReplayAsync(r->acked, end);
}

}  // namespace tolvane
