#pragma once
// WSClient: the agent's one WebSocket connection with the portal, the
// dispatch of what the portal sends, the request proxy, delivery and replay of
// answers, and the health reports.
//
// Threads: the run loop (Run), one reader thread per connection, the health
// reporter, and a small pool that runs the request tasks. A request waits for
// the POS terminal inside the shared HTTP engine, not on a thread, so any
// number of requests can be in flight at once.
//
// Lock order: connMutex, then posClientMu; connMutex, then the queue's own
// lock. Nothing takes connMutex while holding posClientMu.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <string>

#include "agent/posclient/pos_client.h"
#include "agent/queue/offline_queue.h"
#include "agent/websocket/messages.h"
#include "platform/core/clock.h"
#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/core/stop_signal.h"
#include "platform/http/http.h"
#include "platform/websocket/websocket.h"

namespace tolvane {

class RequestPool;

class WSClient : public std::enable_shared_from_this<WSClient> {
 public:
  static std::shared_ptr<WSClient> NewWSClient(std::string url, std::string agentID,
                                               Duration timeout, Duration posTimeout,
                                               std::shared_ptr<const POSClient> posClient,
                                               std::shared_ptr<OfflineQueue> queue);
  ~WSClient();

  // Dials, then sends the "connect" message. Holds connMutex throughout.
  Status Connect();
  // Closes the network connection at once (no close frame), if there is one.
  void Disconnect();
  bool IsConnected();
  // The run loop: returns after Stop, at the loop's next check.
  void Run();
  // Raises the stop signal, then disconnects. Waits for nothing else.
  void Stop();

  // Replaces the POS client with one built from the pushed settings and
  // tests it; holds posClientMu's write side through the test.
  void UpdatePOSClient(const std::string& baseURL, const std::string& bearerToken,
                       const std::string& pinCode);

  // Sends an answer, or queues it when the send fails. The send's error is
  // returned either way.
  Status sendTypedResponse(const std::string& type, const std::string& requestID, bool success,
                           std::optional<MessagePayload> payload, const std::string& errorText);
  // Sends what the queue holds, oldest first; on a failed send puts that
  // message and the unsent rest back, in order.
  void replayQueue();

  std::shared_ptr<const POSClient> getPOSClient();

  // Entry points for tests: dispatch one envelope as the reader would, and
  // shorten the health reporter's 60-second period (before Run).
  void handleMessage(const WSMessage& msg);
  void setHealthIntervalForTest(Duration d) { healthInterval = d; }
  std::int64_t errorCountForTest() const { return errorCount.load(); }

 private:
  WSClient() = default;

  Status sendMessage(const WSMessage& msg);  // caller holds connMutex
  void readMessages();
  void handlePing(const WSMessage& msg);
  void handleConfigUpdate(const WSMessage& msg);
  void handleRequest(WSMessage msg);
  void finishRequest(const std::string& requestID, const std::string& method,
                     const std::string& target, bool debug, const http::Outcome& outcome);
  void startHealthReporter();
  void sendHealthReport();

  std::string url;
  std::string agentID;
  std::shared_ptr<ws::Connection> conn;  // guarded by connMutex
  std::mutex connMutex;
  Duration timeout{};
  std::shared_ptr<const POSClient> posClient;  // guarded by posClientMu
  std::shared_mutex posClientMu;
  Duration posTimeout{};
  StopSignal stopChan;
  std::binary_semaphore doneChan{0};
  bool connected = false;  // guarded by connMutex
  std::string fingerprint;
  WallTime connectedSince{};  // guarded by connMutex
  std::chrono::steady_clock::time_point startTime;
  std::atomic<std::int64_t> errorCount{0};
  std::optional<Ticker> healthTicker;  // used by the reporter thread only
  std::shared_ptr<OfflineQueue> queue;

  Duration healthInterval = std::chrono::seconds(60);
  std::unique_ptr<RequestPool> requests;
};

}  // namespace tolvane
