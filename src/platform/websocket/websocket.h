#pragma once
// A WebSocket client connection (RFC 6455) over ws:// or wss://, driven by
// the agent's event loop (platform/eventloop).
//
// The connection answers the peer's ping and close frames by itself while it
// reads: a ping with a pong carrying the same data, a close frame with a
// close frame carrying the same status code, after which reading ends with an
// error. Those replies are limited to about one second each.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/proxyurl/proxy_url.h"

namespace tolvane::ws {

// Per-connection limits; zero means none.
struct Limits {
  // A message longer than this is refused from its frame header, without
  // reading it; reading then ends with an error.
  std::size_t maxMessageBytes = 0;
  // How long a message being written may go without the socket taking any
  // byte of it; past it the connection is dropped and every write in
  // progress or queued fails. A long message on a slow link that keeps
  // moving is never cut.
  Duration writeTimeout{0};
  // Nothing received and no message going out for half of this: a ping
  // frame is sent. Neither for the whole of it: the connection is dropped
  // and reading ends with an error. Bytes of a message going out count as
  // life because the peer sends nothing while it takes a long message.
  Duration idleTimeout{0};
};

using MessageHandler = std::function<void(std::string message)>;
using EndHandler = std::function<void(Error why)>;
// Gets the outcome and the message back: to queue it elsewhere when the write
// failed, or to reuse its buffer.
using SendHandler = std::function<void(Status written, std::string message)>;

class Connection {
 public:
  virtual ~Connection();

  // --- On the event loop ---

  // Starts reading: onMessage gets each whole message, text or binary (the
  // kind is not reported), in order; onEnd runs once when reading ends (the
  // peer's close frame, a network error, the idle limit, close()). Both run
  // on the event loop. Call once.
  virtual void startReading(MessageHandler onMessage, EndHandler onEnd) = 0;

  // Queues one text message (masked; longer than 64 KiB it goes out as
  // several frames). Messages are written one at a time in the order sent;
  // done runs on the event loop once the message is written or has failed.
  // After a failed write the stream is unusable: every message queued behind
  // it fails too, in order. May be called from any thread.
  virtual void send(std::string message, SendHandler done) = 0;

  // Delivery, on the event loop. bytesHanded: every byte handed to the
  // socket so far, counted at the TCP level (with TLS, the records that
  // carry the messages; frames, pings and the handshakes included).
  // bytesAcknowledged: how many of those the peer's TCP has acknowledged
  // (the kernel's send queue, SIOCOUTQ); never more than bytesHanded, never
  // less than an earlier reading, and after close() the last reading taken
  // while the socket was open. A message whose write has completed has
  // reached the next TCP hop once bytesAcknowledged passes the bytesHanded
  // read in its send's completion.
  virtual std::uint64_t bytesHanded() const = 0;
  virtual std::uint64_t bytesAcknowledged() = 0;

  // --- Blocking, from any thread but the event loop's (tools and tests) ---

  // Sends one text message and waits until it is written.
  virtual Status writeText(std::string_view message) = 0;
  // Waits for the next whole message. Not together with startReading.
  virtual Result<std::string> read() = 0;

  // Closes the network connection at once, without a closing handshake;
  // reading ends and writes in progress or queued fail promptly. Safe from
  // any thread; further calls do nothing. Dropping the last reference
  // closes it too.
  virtual void close() = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;
using DialHandler = std::function<void(Result<ConnectionPtr>)>;

// Opens a connection to a ws:// or wss:// URL; the URL's query is sent as it
// is. The time limit (zero or less: none) covers name resolution, the TCP
// connection, the TLS handshake and the HTTP upgrade together. The upgrade
// request carries only the headers RFC 6455 requires (no subprotocol, no
// extension, no cookie); no proxy is used. wss requires TLS 1.2 or newer and
// verifies the server against the system's trusted roots (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured) and the URL's host. done runs on the event loop.
void asyncDial(const std::string& url, Duration timeout, Limits limits, DialHandler done);

// The same through an HTTP proxy (none: direct, as above). The TCP
// connection goes to the proxy, a CONNECT (with Proxy-Authorization: Basic
// when the proxy has a user) opens a tunnel to the URL's host and port, and
// TLS and the upgrade run through it end to end, the certificate checked
// against the URL's host. The time limit covers the proxy connection, the
// CONNECT, the TLS handshake and the upgrade together. A proxy that cannot
// be reached or answers CONNECT with anything but 2xx fails the dial with a
// text that names it, password hidden ("proxy http://u:***@h:p unreachable:
// ...", "proxy http://u:***@h:p refused CONNECT to h:443: HTTP 407 Proxy
// Authentication Required").
void asyncDial(const std::string& url, Duration timeout, Limits limits,
               std::optional<ProxyURL> proxy, DialHandler done);

// What probe found out, step by step. A step that was not reached stays
// false with a zero time.
struct ProbeReport {
  // The TCP connection to the server, or to the proxy and its tunnel.
  bool connected = false;
  Duration connectTime{};
  // wss only: the TLS handshake, certificate and host name checked.
  bool tls = false;
  bool secured = false;
  Duration tlsTime{};
  // Why the first step that failed failed; empty when none did.
  std::string error;
  // From the start until the probe ended, with success or not.
  Duration elapsed{};
};

// Goes as far as a dial goes before the upgrade (through the proxy when one
// is given) and closes the connection again: nothing is sent to the server
// beyond the TLS handshake. The time limit covers both steps. Not on the
// event loop.
ProbeReport probe(const std::string& url, Duration timeout,
                  std::optional<ProxyURL> proxy = std::nullopt);

// The same, waiting for the outcome; not on the event loop.
Result<ConnectionPtr> dial(const std::string& url, Duration timeout, Limits limits = {},
                           std::optional<ProxyURL> proxy = std::nullopt);

}  // namespace tolvane::ws
