#include "agent/websocket/ws_client.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "agent/registration/identity.h"
#include "agent/status/status.h"
#include "agent/version.h"
#include "agent/websocket/backoff.h"
#include "agent/websocket/loop_wait.h"
#include "agent/websocket/health_state.h"
#include "platform/core/log.h"
#include "platform/eventloop/asio_loop.h"

namespace tolvane {

using namespace std::chrono_literals;

namespace {

// How long Stop waits for the loop to have closed the connection.
constexpr auto kStopWait = 2s;

}  // namespace

struct WSClient::RunState {
  RunState() : timer(loop::ioContext()) {}
  boost::asio::steady_timer timer;
  ReconnectBackoff backoff{false};
  bool started = false;
  bool active = false;
  bool dialing = false;
  StopSignal ended;
};

std::shared_ptr<WSClient> WSClient::NewWSClient(std::string url, std::string agentID,
                                                Duration timeout, Duration posTimeout,
                                                std::shared_ptr<const POSClient> posClient,
                                                std::shared_ptr<OfflineQueue> queue,
                                                std::optional<ProxyURL> proxy) {
  // The constructor is private, and the methods call shared_from_this, so a client must be owned
  // by a shared_ptr from the beginning.
  std::shared_ptr<WSClient> c(new WSClient());
  c->fingerprint = generateMachineFingerprint();
  c->startTime = std::chrono::steady_clock::now();
  c->url = std::move(url);
  c->agentID = std::move(agentID);
  c->proxy = std::move(proxy);
  c->timeout = timeout;
  c->posTimeout = posTimeout;
  {
    WriterLock lock(c->posClientMu);
    c->posClient = std::move(posClient);
  }
  c->queue = std::move(queue);
  c->run = std::make_shared<RunState>();
  return c;
}

WSClient::~WSClient() {
  // The last reference may go on any thread; the connection handle closes
  // itself on the loop.
  if (conn) conn->close();
}

std::shared_ptr<const POSClient> WSClient::getPOSClient() {
  ReaderLock lock(posClientMu);
  return posClient;
}

bool WSClient::IsConnected() { return connectedFlag.load(); }

// Sets both copies together: connected for code on the loop, connectedFlag for IsConnected on
// other threads. Changing one directly would let them disagree.
void WSClient::setConnected(bool up) {
  connected = up;
  connectedFlag.store(up);
  status::Connected(up);
}

// --- Connecting -------------------------------------------------------------

Status WSClient::Connect() {
  return awaitOnLoop<Status>(
      [self = shared_from_this()](std::function<void(Status)> done) {
        self->connectAsync(false, std::move(done));
      },
      fail("Connect: called on the event loop"));
}

void WSClient::connectAsync(bool holdForReplay, Done done) {
  std::string dialURL = url + "?agentId=" + agentID;
  TLOG("Connecting to portal: %s", url);
  ws::Limits limits{kMaxIncomingMessageBytes, kWriteTimeout, kIdleTimeout};
  ws::asyncDial(dialURL, timeout, limits, proxy, [self = shared_from_this(), holdForReplay,
                                           done = std::move(done)](Result<ws::ConnectionPtr> dialed) {
    if (!dialed) return done(fail(Sprintf("failed to connect to portal: %v", dialed.error())));
    if (self->stopping) {
      (*dialed)->close();
      return done(fail("failed to connect to portal: client stopped"));
    }
    // Anything still outstanding belongs to a connection given up.
    if (!self->unacked.empty() || self->replayBatch)
      self->requeueUnacknowledged(self->conn.get());
    self->conn = std::move(*dialed);
    ++self->generation;
    self->ackable = true;
    self->reading = false;
    self->setConnected(true);
    self->connectedSince = std::chrono::system_clock::now();
    TLOG("Connected to portal successfully");
    self->holding = holdForReplay;

    ConnectPayload payload;
    payload.Version = kVersion;
    payload.Fingerprint = self->fingerprint;
    payload.Hostname = hostName().value_or("");
    payload.OS = kOSName;
    payload.Arch = kArchName;
    payload.PosBaseURL = self->getPOSClient()->baseURL();
    WSMessage msg;
    msg.Type = "connect";
    msg.Payload = std::move(payload);
    auto failed = [self, done](const Error& why) {
      if (self->conn) {
        self->conn->close();
        self->conn.reset();
      }
      self->setConnected(false);
      self->releaseHeld();
      done(fail(Sprintf("failed to send connect message: %v", why)));
    };
    auto text = encodeMessage(msg);
    if (!text) return failed(Error{Sprintf("failed to marshal message: %v", text.error())});
    std::uint64_t gen = self->generation;
    self->send(std::move(*text), [self, gen, done, failed](Status sent, std::string) {
      if (gen != self->generation) return done(fail("failed to send connect message: superseded"));
      if (!sent) return failed(sent.error());
      TLOG("Sent connect message to portal");
      done(ok());
    });
  });
}

void WSClient::Disconnect() {
  awaitOnLoop<bool>([self = shared_from_this()](std::function<void(bool)> done) {
    self->disconnectNow();
    done(true);
  });
}

void WSClient::disconnectNow() {
  if (!conn) return;
  // Closing takes the last reading of the acknowledgement.
  ws::ConnectionPtr closing = std::move(conn);
  closing->close();
  setConnected(false);
  TLOG("Disconnected from portal");
  // What it took and did not acknowledge goes to the queue ahead of the
  // answers that were waiting for the replay.
  requeueUnacknowledged(closing.get());
  releaseHeld();
}

// --- Reading ----------------------------------------------------------------

void WSClient::startReading() {
  if (!conn || reading) return;
  reading = true;
  std::uint64_t gen = generation;
  // The connection must not keep its client alive: weak references only.
  std::weak_ptr<WSClient> weak = shared_from_this();
  conn->startReading(
      [weak, gen](std::string text) {
        if (auto self = weak.lock()) self->onMessage(gen, std::move(text));
      },
      [weak, gen](Error why) {
        if (auto self = weak.lock()) self->onReadEnd(gen, why);
      });
}

void WSClient::onMessage(std::uint64_t gen, std::string text) {
  if (gen != generation || stopping) return;
  auto msg = decodeMessage(text);
  if (!msg) {
    if (quiescing) return;
    TLOG("Failed to parse message: %v", msg.error());
    errorCount.fetch_add(1);
    status::ErrorCounted();
    return;
  }
  if (quiescing) return refuseWhileStopping(*msg);
  dispatchMessage(std::move(*msg));
}

// During a stop nothing new is started, but a request that was read is
// still answered, so the portal does not wait for it in vain.
void WSClient::refuseWhileStopping(const WSMessage& msg) {
  if (msg.Type != "request") return;
  TLOG("Refusing request %s: %s", msg.RequestID, kStoppingText);
  // Must come before failRequest, which ends in requestFinished; without it the refusal would take
  // another request off the count.
  requestStarted();
  failRequest(msg.RequestID, kStoppingText);
}

void WSClient::onReadEnd(std::uint64_t gen, const Error& why) {
  // Ignores the end of an older connection and a second report for the same one, so one lost
  // connection starts one reconnect.
  if (gen != generation || !reading) return;
  reading = false;
  TLOG("Error reading message: %v", why);
  setConnected(false);
  disconnectNow();
  // The reader's end: the run loop goes on from here.
  if (!run->active) return;
  reconnectLater();
}

void WSClient::reconnectLater() {
  status::Reconnect();
  const Duration wait = run->backoff.Next();
  TLOG("Reconnecting in %v...", ReconnectBackoff::Shown(wait));
  backOff(wait);
}

// --- The run loop -----------------------------------------------------------

void WSClient::Run() {
  StartRun();
  run->ended.wait();
}

void WSClient::StartRun() {
  loop::dispatch([self = shared_from_this()] {
    auto& r = *self->run;
    if (r.started) return;
    r.started = true;
    r.active = true;
    self->startHealthReporter();
    r.backoff.Reset();
    self->runStep();
  });
}

void WSClient::SetReconnectJitter(bool on) {
  loop::dispatch([self = shared_from_this(), on] { self->run->backoff = ReconnectBackoff(on); });
}

void WSClient::runStep() {
  if (stopping) return finishRun();
  if (connected) {
    // Connected before the run loop started: read that connection.
    startReading();
    return;
  }
  run->dialing = true;
  connectAsync(true, [self = shared_from_this()](Status connectedNow) {
    auto& r = *self->run;
    r.dialing = false;
    if (!r.active) return;
    if (self->stopping) return self->finishRun();
    if (!connectedNow) {
      const Duration wait = r.backoff.Next();
      TLOG("Connection failed: %v. Retrying in %v...", connectedNow.error(),
           ReconnectBackoff::Shown(wait));
      self->backOff(wait);
      return;
    }
    // The replay is handed to the connection at once; it ends later, once
    // the portal's TCP has acknowledged it (or the connection is lost),
    // and the reader must be there meanwhile to see the connection end.
    self->replayAsync([] {});
    self->run->backoff.Reset();
    if (self->stopping) return self->finishRun();
    if (!self->conn) return self->reconnectLater();
    self->startReading();
  });
}

void WSClient::backOff(Duration d) {
  if (stopping) return finishRun();
  run->timer.expires_after(d);
  run->timer.async_wait([self = shared_from_this()](const boost::system::error_code&) {
    // Stop cancels the wait: the next step sees the stop and ends the loop.
    if (self->run->active) self->runStep();
  });
}

// Several paths can reach this during one stop; active makes the first one count and the rest do
// nothing.
void WSClient::finishRun() {
  auto& r = *run;
  if (!r.active) return;
  r.active = false;
  r.timer.cancel();
  TLOG("WebSocket client stopped");
  r.ended.raise();
}

void WSClient::Stop() {
  stopChan.raise();
  auto done = std::make_shared<StopSignal>();
  auto stop = [self = shared_from_this(), done] {
    self->stopping = true;
    self->run->timer.cancel();
    if (self->health) self->health->timer.cancel();
    // Answers just written are given a moment to be acknowledged (a
    // healthy portal's TCP does so within milliseconds); what is still
    // outstanding then goes to the queue as the connection closes.
    self->awaitAcks(std::chrono::steady_clock::now() + kStopAckWait, [self, done] {
      self->disconnectNow();
      // A dial in progress finishes on its own; the loop does not wait for it.
      if (self->run->dialing) self->finishRun();
      done->raise();
    });
  };
  if (loop::onLoopThread()) return stop();
  loop::post(stop);
  done->waitFor(kStopWait);
}

void WSClient::Quiesce(std::function<void()> done) {
  loop::dispatch([self = shared_from_this(), done = std::move(done)]() mutable {
    self->quiescing = true;
    // With nothing in flight done runs at once; otherwise requestFinished runs it when the count
    // reaches zero.
    if (self->inFlight == 0) return done();
    self->quiesced.push_back(std::move(done));
  });
}

void WSClient::AfterAnswersSettle(std::function<void()> done) {
  loop::dispatch([self = shared_from_this(), done = std::move(done)]() mutable {
    if (self->inTransit == 0) return done();
    self->settled.push_back(std::move(done));
  });
}

void WSClient::transitEnded() {
  if (inTransit > 0) --inTransit;
  if (inTransit == 0 && !settled.empty()) {
    // The list is moved out first, so a callback that registers another waiter does not change the
    // list being walked.
    auto waiting = std::move(settled);
    settled.clear();
    for (auto& w : waiting) w();
  }
}

void WSClient::CutOffRequests() {
  loop::dispatch([self = shared_from_this()] {
    // Emptying atTerminal before answering settles who answers: a terminal reply that comes later
    // finds no entry to erase and is dropped, so no request is answered twice.
    auto cut = std::move(self->atTerminal);
    self->atTerminal.clear();
    if (!cut.empty())
      TLOG("Stop: answering %d requests still at the terminal as cancelled", cut.size());
    for (const auto& [exchange, requestID] : cut)
      self->failRequest(requestID, kCutOffText, "", "", true);
  });
}

void WSClient::requestStarted() {
  ++inFlight;
  unsettled.store(inFlight);
}

void WSClient::requestFinished() {
  // The check keeps the unsigned count from wrapping below zero, which would leave Quiesce
  // waiting.
  if (inFlight > 0) --inFlight;
  unsettled.store(inFlight);
  if (inFlight == 0 && !quiesced.empty()) {
    auto waiting = std::move(quiesced);
    quiesced.clear();
    for (auto& w : waiting) w();
  }
}

}  // namespace tolvane
