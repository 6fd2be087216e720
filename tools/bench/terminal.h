// The bench's POS terminal: an HTTP/1.1 server with keep-alive on
// 127.0.0.1 that serves the bench resources.
#pragma once

#include "workload.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace bench {

// Routes: GET /api/status answers 200 {"status":"ready"} (the agent's status
// check); GET of a resource's path answers its bytes with its content type;
// POST /echo answers with the request's body and content type; anything
// else 404. Runs on the given io_context; `resources` must outlive it.
class Terminal {
 public:
  Terminal(boost::asio::io_context& io, const Resources& resources);
  ~Terminal();
  // Binds 127.0.0.1 on a port of the system's choosing and starts accepting.
  // Returns an error text, empty on success.
  std::string listen();
  std::uint16_t port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl;
};

}  // namespace bench
