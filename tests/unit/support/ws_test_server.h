#pragma once
// A scriptable WebSocket server on 127.0.0.1 with an OS-chosen port, plain
// (ws) or with TLS (wss), for tests of WebSocket clients. Each accepted
// connection is handed to the test as a WsTestPeer, through which the test
// sends messages and control frames, looks at what the client sent, and ends
// the connection.
//
// One I/O thread serves every connection. The peer's methods may be called
// from any test thread; they hand the work to that thread and wait for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvane::testing {

struct WsUpgradeRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order

  // First value of a header, the name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct WsTestServerOptions {
  enum class Upgrade {
    Accept,    // answer 101 and speak WebSocket
    Reject,    // answer rejectStatus and close
    NoAnswer,  // read the upgrade request and never answer it
  };
  Upgrade upgrade = Upgrade::Accept;
  int rejectStatus = 403;
  // wss when both are set (PEM texts, e.g. from makeTestPki); ws otherwise.
  std::string certPem;
  std::string keyPem;
  // With TLS: false takes TCP connections but never answers the handshake.
  bool completeTls = true;
};

class WsTestPeer {
 public:
  struct Impl;
  explicit WsTestPeer(std::shared_ptr<Impl> impl);
  ~WsTestPeer();
  WsTestPeer(const WsTestPeer&) = delete;
  WsTestPeer& operator=(const WsTestPeer&) = delete;

  // The HTTP upgrade request as it arrived (empty when none was read).
  WsUpgradeRequest request() const;

  // Each send waits until its frame is written (at most a few seconds) and
  // tells whether it was. Sends are written one at a time, in call order.
  bool sendText(std::string_view message);
  bool sendBinary(std::string_view message);
  bool sendPing(std::string_view payload);
  // Starts the closing handshake with this status code and returns once it
  // is under way; the client's answer shows in waitForCloseFrame.
  bool sendClose(uint16_t code, std::string_view reason = "");

  // The next message the client sent that no earlier receive returned.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);
  // Every message the client sent so far, in order.
  std::vector<std::string> received() const;
  // For each message in received(): whether it came as text (else binary).
  std::vector<bool> receivedAsText() const;
  // Payloads of the pongs received so far; the wait is for at least n.
  bool waitForPongs(size_t n, std::chrono::milliseconds timeout) const;
  std::vector<std::string> pongs() const;
  // Ping frames the client sent (the server answers each with a pong).
  bool waitForPings(size_t n, std::chrono::milliseconds timeout) const;
  // The status code of the close frame the client sent, once one arrived.
  std::optional<uint16_t> waitForCloseFrame(std::chrono::milliseconds timeout) const;

  // Closes the TCP connection at once, without a close frame.
  void drop();
  // True once the connection has ended, by either side.
  bool waitForDisconnect(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<Impl> impl;
};

using WsTestPeerPtr = std::shared_ptr<WsTestPeer>;

class WsTestServer {
 public:
  explicit WsTestServer(WsTestServerOptions options = {});
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:<port>" (or wss://) followed by path.
  std::string url(std::string_view path = "/ws") const;

  // Changes how later connections are answered.
  void setUpgrade(WsTestServerOptions::Upgrade upgrade, int rejectStatus = 403);

  // The next connection, in the order accepted, that no earlier call
  // returned, once the server has done its part of the opening handshake
  // (101 sent, refusal sent, upgrade request read, or, when TLS is never
  // completed, the TCP connection taken). Null when none came in time.
  WsTestPeerPtr waitForConnection(std::chrono::milliseconds timeout);
  // TCP connections accepted so far.
  size_t connectionCount() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;
};

// A peer over a raw socket, for tests of what a client does against a
// server that reads slowly or not at all: it accepts one connection on
// 127.0.0.1 on a thread of its own, answers its WebSocket upgrade and hands
// the socket to `serve`, which owns it from then on and closes it. With a
// `receiveBuffer` (bytes), the connection gets that small SO_RCVBUF.
// Destroying it shuts the listener and the connection down and waits for
// `serve` to return: a class that holds one and whose `serve` reads its
// members declares it last.
class RawUpgradePeer {
 public:
  explicit RawUpgradePeer(std::function<void(int fd)> serve, int receiveBuffer = 0);
  ~RawUpgradePeer();
  RawUpgradePeer(const RawUpgradePeer&) = delete;
  RawUpgradePeer& operator=(const RawUpgradePeer&) = delete;

  std::string url() const;  // ws://127.0.0.1:<port>/ws

 private:
  int listener = -1;
  std::atomic<int> fd{-1};
  std::uint16_t port = 0;
  std::thread worker;
};

}  // namespace tolvane::testing
