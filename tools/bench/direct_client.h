// The "direct limit": the same requests sent straight to the terminal over
// keep-alive connections, without the agent in between.
#pragma once

#include "workload.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>

namespace bench {

// A Target on the load thread. Keeps a pool of keep-alive connections, one
// per request in flight (HTTP/1.1 without pipelining), opening more as the
// load needs them. Checks every answer: status 200, the resource's content
// type and exactly its bytes (the posted bytes for the echo).
class DirectClient : public Target {
 public:
  DirectClient(boost::asio::io_context& io, std::uint16_t terminalPort);
  ~DirectClient() override;
  void begin(const Scenario& scenario) override;
  void send(AnswerFn done) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl;
};

}  // namespace bench
