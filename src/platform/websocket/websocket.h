#pragma once
// A WebSocket client connection (RFC 6455) over ws:// or wss://.
//
// The connection answers the peer's ping and close frames by itself while a
// read is in progress: a ping with a pong carrying the same data, a close
// frame with a close frame carrying the same status code, after which the
// read fails. Those replies are limited to about one second each.

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/duration.h"
#include "platform/core/result.h"

namespace tolvane::ws {

class Connection {
 public:
  virtual ~Connection();

  // Sends one text message (masked; longer messages go out as several
  // frames). Blocks until it is written, without a time limit. One writer at
  // a time: callers serialise their writes. May run while another thread is
  // in read().
  virtual Status writeText(std::string_view message) = 0;

  // Blocks, without a time limit, until the next whole message has arrived,
  // text or binary (the kind is not reported), of any size. Fails once the
  // connection is closed: by close(), by the peer's close frame, or by a
  // network error.
  virtual Result<std::string> read() = 0;

  // Closes the network connection at once, without a closing handshake; a
  // read or write in progress fails promptly. Safe from any thread;
  // further calls do nothing. Dropping the last reference closes it too.
  virtual void close() = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// Opens a connection to a ws:// or wss:// URL; the URL's query is sent as it
// is. The time limit (zero or less: none) covers name resolution, the TCP
// connection, the TLS handshake and the HTTP upgrade together. The upgrade
// request carries only the headers RFC 6455 requires (no subprotocol, no
// extension, no cookie); no proxy is used. wss requires TLS 1.2 or newer and
// verifies the server against the system's trusted roots (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured) and the URL's host.
Result<ConnectionPtr> dial(const std::string& url, Duration timeout);

}  // namespace tolvane::ws
