#include "agent/websocket/ws_client.h"

#include <algorithm>
#include <thread>

#include "agent/registration/identity.h"
#include "agent/status/status.h"
#include "agent/websocket/request_pool.h"
#include "agent/version.h"
#include "platform/core/log.h"

namespace tolvane {

using namespace std::chrono_literals;

namespace {

constexpr Duration kFirstRetryDelay = 5s;
constexpr Duration kMaxRetryDelay = 60s;

Duration nextDelay(Duration d) { return std::min<Duration>(d * 2, kMaxRetryDelay); }

}  // namespace

std::shared_ptr<WSClient> WSClient::NewWSClient(std::string url, std::string agentID,
                                                Duration timeout, Duration posTimeout,
                                                std::shared_ptr<const POSClient> posClient,
                                                std::shared_ptr<OfflineQueue> queue) {
  std::shared_ptr<WSClient> c(new WSClient());
  c->fingerprint = generateMachineFingerprint();
  c->startTime = std::chrono::steady_clock::now();
  c->url = std::move(url);
  c->agentID = std::move(agentID);
  c->timeout = timeout;
  c->posTimeout = posTimeout;
  c->posClient = std::move(posClient);
  c->queue = std::move(queue);
  c->requests = std::make_unique<RequestPool>(4);
  return c;
}

WSClient::~WSClient() = default;

Status WSClient::Connect() {
  std::lock_guard lock(connMutex);
  std::string dialURL = url + "?agentId=" + agentID;
  TLOG("Connecting to portal: %s", url);
  auto dialed = ws::dial(dialURL, timeout);
  if (!dialed) return fail(Sprintf("failed to connect to portal: %v", dialed.error()));
  conn = std::move(*dialed);
  connected = true;
  connectedSince = std::chrono::system_clock::now();
  TLOG("Connected to portal successfully");
  status::Connected(true);

  ConnectPayload payload;
  payload.Version = kVersion;
  payload.Fingerprint = fingerprint;
  payload.Hostname = hostName().value_or("");
  payload.OS = kOSName;
  payload.Arch = kArchName;
  payload.PosBaseURL = getPOSClient()->baseURL();
  WSMessage msg;
  msg.Type = "connect";
  msg.Payload = std::move(payload);
  if (auto sent = sendMessage(msg); !sent) {
    conn->close();
    conn.reset();
    connected = false;
    status::Connected(false);
    return fail(Sprintf("failed to send connect message: %v", sent.error()));
  }
  TLOG("Sent connect message to portal");
  return ok();
}

void WSClient::Disconnect() {
  std::lock_guard lock(connMutex);
  if (!conn) return;
  conn->close();
  conn.reset();
  connected = false;
  status::Connected(false);
  TLOG("Disconnected from portal");
}

bool WSClient::IsConnected() {
  std::lock_guard lock(connMutex);
  return connected;
}

std::shared_ptr<const POSClient> WSClient::getPOSClient() {
  std::shared_lock lock(posClientMu);
  return posClient;
}

Status WSClient::sendMessage(const WSMessage& msg) {
  if (!conn) return fail("not connected");
  auto text = encodeMessage(msg);
  if (!text) return fail(Sprintf("failed to marshal message: %v", text.error()));
  if (auto written = conn->writeText(*text); !written) {
    // The reader finds out when its next read fails and closes the connection.
    connected = false;
    status::Connected(false);
    return fail(Sprintf("failed to send message: %v", written.error()));
  }
  return ok();
}

void WSClient::readMessages() {
  for (;;) {
    if (stopChan.raised()) break;
    std::shared_ptr<ws::Connection> c;
    {
      std::lock_guard lock(connMutex);
      c = conn;
    }
    if (!c) break;
    auto text = c->read();
    if (!text) {
      TLOG("Error reading message: %v", text.error());
      std::lock_guard lock(connMutex);
      connected = false;
      status::Connected(false);
      break;
    }
    auto msg = decodeMessage(*text);
    if (!msg) {
      TLOG("Failed to parse message: %v", msg.error());
      errorCount.fetch_add(1);
      status::ErrorCounted();
      continue;
    }
    handleMessage(*msg);
  }
  Disconnect();
  doneChan.release();
}

void WSClient::Run() {
  startHealthReporter();
  Duration delay = kFirstRetryDelay;
  auto self = shared_from_this();
  while (!stopChan.raised()) {
    if (!IsConnected()) {
      if (auto c = Connect(); !c) {
        TLOG("Connection failed: %v. Retrying in %v...", c.error(), delay);
        std::this_thread::sleep_for(delay);
        delay = nextDelay(delay);
        continue;
      }
      replayQueue();
      std::thread([self] { self->readMessages(); }).detach();
      delay = kFirstRetryDelay;
    }
    doneChan.acquire();
    status::Reconnect();
    TLOG("Reconnecting in %v...", delay);
    std::this_thread::sleep_for(delay);
    delay = nextDelay(delay);
  }
  TLOG("WebSocket client stopped");
}

void WSClient::Stop() {
  stopChan.raise();
  Disconnect();
}

}  // namespace tolvane
