#pragma once
// WSClient: the agent's one WebSocket connection with the portal, the
// dispatch of what the portal sends, the request proxy, delivery and replay of
// answers, and the health reports.
//
// Threads. All of it runs on the agent's one event loop (platform/eventloop):
// the read loop, the dispatch, the terminal exchanges (the HTTP client runs on
// the same loop), the encoding of answers, the writes, the reconnect back-off
// and the health timer. Nothing there ever blocks: a request in flight costs
// no thread, no lock is held across network I/O or encoding, and the state
// of the connection (conn, connected, connectedSince, the run state) is
// touched only on the loop, so it needs no lock. The public operations that
// tests and the start-up sequence call from other threads (Connect,
// Disconnect, Run, Stop, sendTypedResponse, replayQueue, handleMessage) post
// their work to the loop and wait for it; on the loop they run directly.
//
// Order of answers. Every message goes out through the connection's outgoing
// queue, one at a time, in the order handed over. After a connect the run
// loop sends "connect", then the replay of the offline queue, and only then
// the answers that finished meanwhile (they are held until the replay has
// been handed over), so a replay always precedes newer answers. An answer
// whose write fails, or that finds no connection, is handed to the offline
// queue on the loop before any later replay can start; the queue's own
// writer thread syncs it to disk, so a slow disk never stalls the loop, and
// the answer counts as settled only once it is synced.
//
// Delivered means acknowledged. A written answer has only reached the
// kernel's send buffer; it counts as delivered once the portal's TCP (or the
// next TCP hop: a proxy, a TLS-terminating balancer) has acknowledged its
// last byte. Until then its text is kept (a replayed one keeps its line in
// the queue file). The acknowledged count is read when a write completes
// and on a short timer that runs only while answers are outstanding.
// However the connection ends, every answer not yet acknowledged goes back
// to the offline queue, in the order it was first sent ("Requeued
// unacknowledged answer"): the portal may see an answer twice, never zero
// times.
//
// Shared with other threads: posClient (under posClientMu, held only to read
// or swap the reference), errorCount and the connected flag (atomics).

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/posclient/pos_client.h"
#include "agent/queue/offline_queue.h"
#include "agent/protocol/messages.h"
#include "platform/core/clock.h"
#include "platform/core/duration.h"
#include "platform/core/mutex.h"
#include "platform/core/result.h"
#include "platform/core/stop_signal.h"
#include "platform/http/http.h"
#include "platform/websocket/websocket.h"

namespace tolvane {

class WSClient : public std::enable_shared_from_this<WSClient> {
 public:
  // Limits that keep one bad peer from taking the agent down.
  static constexpr std::size_t kMaxIncomingMessageBytes = 16 * 1024 * 1024;
  static constexpr std::size_t kMaxTerminalAnswerBytes = 32 * 1024 * 1024;
  // A write on which the socket takes no byte for this long is given up.
  static constexpr Duration kWriteTimeout = std::chrono::seconds(30);
  // Nothing received and no answer going out for half of this: a ping
  // frame; for all of it: reconnect.
  static constexpr Duration kIdleTimeout = std::chrono::seconds(40);
  // How often the acknowledgement is looked at while answers are
  // outstanding, and how long a stop waits for it before it closes.
  static constexpr Duration kAckPoll = std::chrono::milliseconds(10);
  static constexpr Duration kStopAckWait = std::chrono::seconds(1);

  // proxy: the HTTP proxy every dial tunnels through, or none (direct).
  static std::shared_ptr<WSClient> NewWSClient(std::string url, std::string agentID,
                                               Duration timeout, Duration posTimeout,
                                               std::shared_ptr<const POSClient> posClient,
                                               std::shared_ptr<OfflineQueue> queue,
                                               std::optional<ProxyURL> proxy = std::nullopt);
  ~WSClient();

  // Dials, then sends the "connect" message; waits for both.
  Status Connect();
  // Closes the network connection at once (no close frame), if there is one.
  void Disconnect();
  bool IsConnected();
  // The run loop: starts it on the event loop and waits until it has ended,
  // right after Stop.
  void Run();
  // The same without waiting.
  void StartRun();
  // [Portal] ReconnectJitter: each wait between connection attempts drawn
  // between half the delay and the whole (backoff.h). Off unless set; set it
  // before the run loop starts.
  void SetReconnectJitter(bool on);
  // Raises the stop signal: the run loop ends at once (a back-off or a dial
  // in progress does not hold it up), the client reads nothing more, and
  // the connection is closed.
  void Stop();

  // For a graceful stop: the client stops taking messages from the portal,
  // and done runs (on the event loop) once every request in flight has been
  // answered and its answer written or queued. The connection stays open
  // meanwhile; Stop closes it.
  void Quiesce(std::function<void()> done);
  // done runs (on the event loop) once no answer is outstanding: each has
  // been acknowledged by the portal's TCP or, after a failed write or a lost
  // connection, queued.
  void AfterAnswersSettle(std::function<void()> done);
  // For a stop whose grace has run out: every request still at the terminal
  // is answered at once with kCutOffText (the terminal may have acted on it;
  // what it answers later is dropped). Their answers then settle as any
  // other; Quiesce's done follows once they have.
  void CutOffRequests();
  // Requests read and not yet answered, plus answers neither written nor
  // queued: what ending the process now would give up. Any thread.
  std::size_t Unsettled() const { return unsettled.load(); }

  static constexpr const char* kStoppingText = "agent is stopping";
  static constexpr const char* kCutOffText = "request cancelled at agent stop: outcome unknown";

  // Sends an answer, or queues it when the send fails. The send's error is
  // returned either way. Waits for the outcome.
  Status sendTypedResponse(const std::string& type, const std::string& requestID, bool success,
                           std::optional<MessagePayload> payload, const std::string& errorText);
  // Sends what the queue holds, oldest first, and waits until each message
  // is acknowledged or the connection is lost; what was not acknowledged
  // goes back, in order, and the file drops the rest.
  void replayQueue();
  // Answers written and not yet acknowledged. On the loop, or for tests.
  std::size_t unacknowledgedForTest();

  std::shared_ptr<const POSClient> getPOSClient();

  // Entry points for tests: dispatch one envelope as the reader would, and
  // shorten the health reporter's 60-second period (before Run).
  void handleMessage(const WSMessage& msg);
  void setHealthIntervalForTest(Duration d) { healthInterval = d; }
  std::int64_t errorCountForTest() const { return errorCount.load(); }

 private:
  WSClient() = default;

  // An outgoing answer: the text it was encoded to, which is also what the
  // queue keeps and replays if it must be queued. Only an envelope that
  // could not be encoded has no text; it keeps the envelope instead.
  struct Answer {
    std::string requestID;
    std::string text;
    std::optional<WSMessage> envelope;
    std::string type = "request_response";
  };
  using Done = std::function<void(Status)>;
  using SendDone = std::function<void(Status, std::string)>;
  struct Held {
    Answer answer;
    Done done;
  };
  struct ReplayBatch;
  // A message written on the current connection whose last byte the peer
  // has not acknowledged: a live answer (its text kept), or a message of
  // the replay (its line kept in the queue file).
  struct Unacked {
    std::uint64_t end = 0;  // the connection's bytesHanded after its write
    Answer answer;
    std::shared_ptr<ReplayBatch> replay;  // set for a replayed message
  };
  struct AckWatch;

  // Everything below runs on the event loop.
  void connectAsync(bool holdForReplay, Done done);
  void disconnectNow();
  void setConnected(bool up);
  void send(std::string text, SendDone done);
  void deliver(Answer answer, Done done);
  void deliverEnvelope(WSMessage msg, Done done);
  // then runs on the loop once the answer is in the queue file, or its
  // queuing has failed (logged).
  // requeued: it was written and not acknowledged (logged as such by the
  // caller), else it found no connection or its write failed.
  void queueAnswer(Answer answer, bool requeued, std::function<void()> then);
  void replayAsync(std::function<void()> done);
  void finishReplayIfDone(const std::shared_ptr<ReplayBatch>& r);
  // Written on the connection of generation gen: kept until acknowledged.
  void written(std::uint64_t gen, Answer answer, std::shared_ptr<ReplayBatch> replay);
  void checkAcks(ws::Connection* c);
  void watchAcks();
  void acknowledged(Unacked& u);
  // The connection is lost or closing: what it did not acknowledge goes
  // back to the queue, oldest first.
  void requeueUnacknowledged(ws::Connection* c);
  void requeue(Unacked u);
  // then runs once nothing is outstanding, the connection is gone, or the
  // deadline has passed.
  void awaitAcks(std::chrono::steady_clock::time_point deadline, std::function<void()> then);
  void releaseHeld();
  void startReading();
  void onMessage(std::uint64_t generation, std::string text);
  void onReadEnd(std::uint64_t generation, const Error& why);
  void runStep();
  void backOff(Duration d);
  // A connection that ended: says so, then waits the current delay and dials.
  void reconnectLater();
  void finishRun();
  void dispatchMessage(WSMessage&& msg);
  void handlePing(const WSMessage& msg);
  void handleConfigUpdate(const WSMessage& msg);
  void updatePOSClient(const std::string& baseURL, const std::string& bearerToken,
                       const std::string& pinCode, std::function<void()> done);
  void handleRequest(WSMessage&& msg);
  // exchanged: the terminal was asked (else the request could not be made).
  void failRequest(const std::string& requestID, const std::string& text,
                   const std::string& method = "", const std::string& target = "",
                   bool exchanged = false, Duration elapsed = Duration{0});
  void finishRequest(std::string requestID, std::string method, std::string target, bool debug,
                     http::Outcome outcome);
  void requestStarted();
  void requestFinished();
  void refuseWhileStopping(const WSMessage& msg);
  void transitEnded();
  std::string takeBuffer();
  void giveBuffer(std::string b);
  void startHealthReporter();
  void onHealthTick();
  void sendHealthReport();

  std::string url;
  std::string agentID;
  std::optional<ProxyURL> proxy;
  Duration timeout{};
  Duration posTimeout{};
  std::string fingerprint;
  std::chrono::steady_clock::time_point startTime;
  std::shared_ptr<OfflineQueue> queue;
  Duration healthInterval = std::chrono::seconds(60);

  SharedMutex posClientMu;
  std::shared_ptr<const POSClient> posClient TOLVANE_GUARDED_BY(posClientMu);
  std::atomic<std::int64_t> errorCount{0};
  std::atomic<bool> connectedFlag{false};  // mirrors connected, for other threads
  StopSignal stopChan;

  // Loop state.
  ws::ConnectionPtr conn;
  bool connected = false;
  WallTime connectedSince{};
  std::uint64_t generation = 0;  // of conn: callbacks of an older one are ignored
  bool reading = false;
  bool stopping = false;
  bool holding = false;  // answers wait in held until the replay is handed over
  std::deque<Held> held;
  std::size_t inFlight = 0;  // requests not yet answered, plus answers not yet written
  std::atomic<std::size_t> unsettled{0};  // inFlight, for other threads
  // Requests at the terminal, by a number of their own (request IDs may
  // repeat): CutOffRequests answers these.
  std::map<std::uint64_t, std::string> atTerminal;
  std::uint64_t lastExchange = 0;
  std::vector<std::function<void()>> quiesced;
  std::vector<std::string> spareBuffers;
  std::size_t inTransit = 0;  // answers handed to the connection, not yet settled
  std::deque<Unacked> unacked;  // oldest first
  // The current connection may still acknowledge what it took: false once
  // it is lost, until the next connect.
  bool ackable = false;
  std::shared_ptr<ReplayBatch> replayBatch;  // the replay on the current connection
  std::shared_ptr<AckWatch> ackWatch;
  std::vector<std::function<void()>> settled;
  bool quiescing = false;

  struct RunState;
  std::shared_ptr<RunState> run;
  struct HealthState;
  std::shared_ptr<HealthState> health;
};

}  // namespace tolvane
