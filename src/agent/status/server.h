#pragma once
// The local status server: "/" (the status page), "/metrics" (Prometheus
// text) and "/healthz" (200 while connected to the portal with no answer held
// in memory only, else 503), served
// from the registry in status.h on the agent's event loop.
//
// Read-only and unauthenticated, so it binds 127.0.0.1 unless configured
// otherwise and never shows a secret. It answers only requests whose Host
// names it (421 otherwise): its address, the configured listen text,
// localhost, 127.0.0.1 or [::1], each with its port. GET and HEAD only (405
// otherwise); one request per connection. A client costs a bounded amount: its request head
// is limited in size, the whole exchange in time, and the number of open
// connections is capped. At the cap a new connection takes the place of the
// one that has waited longest for its request (closed unanswered), so slow
// or idle clients cannot lock out a probe of /healthz; only when every open
// connection is being answered is the new one closed at once.
//
// Thread safety: Start and Stop may be called from any thread; the server's
// sockets are touched only on the event loop.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/duration.h"
#include "platform/core/result.h"

namespace tolvane::status {

struct ServerLimits {
  // Request line plus headers.
  size_t maxHeaderBytes = 8 * 1024;
  // A request body is never needed; small ones are read and ignored.
  size_t maxBodyBytes = 4 * 1024;
  // From accepting a connection until its answer is written.
  Duration exchangeTimeout = std::chrono::seconds(10);
  int maxConnections = 32;
};

class Server {
 public:
  // Listens on "address:port" ("127.0.0.1:7720", "[::1]:7720"; an IP
  // literal, port 0 picks a free one). Fails when the text does not parse
  // or the address cannot be bound; nothing is left listening then.
  static Result<std::shared_ptr<Server>> Start(const std::string& listen, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (useful with port 0).
  std::uint16_t port() const { return boundPort; }
  // Closes the listener and every open connection. Returns without waiting.
  void Stop();

  struct Impl;

 private:
  Server() = default;
  std::shared_ptr<Impl> impl;
  std::uint16_t boundPort = 0;
};

using ServerPtr = std::shared_ptr<Server>;

}  // namespace tolvane::status
