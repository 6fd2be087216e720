// The load portal: the portal's REST routes and WebSocket endpoint as the
// agent uses them, sending "request" messages and checking every answer.
#pragma once

#include "workload.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace bench {

// REST: POST /api/agents/register gives the agent ID kAgentID;
// GET /api/agents/<id> answers the record ASSIGNED at once, with a terminal
// at 127.0.0.1 and `terminalPort`; POST /api/agents/<id>/heartbeat answers
// {"status":"ok"}. WebSocket: /ws?agentId=<id>; "connect" is answered with
// "connect_ack". As a Target it sends "request" messages on the newest
// connection and checks each "request_response": requestId, success,
// status 200, the terminal's content type, and the body value.
//
// Runs on the load thread; the waits below are for the bench's main thread.
class LoadPortal : public Target {
 public:
  static constexpr const char* kAgentID = "b3c0a7e2-5d41-4f6a-9e2b-bench0000001";

  LoadPortal(boost::asio::io_context& io, std::uint16_t terminalPort);
  ~LoadPortal() override;

  std::string listen();  // 127.0.0.1, a port of the system's choosing; error text or empty
  std::uint16_t port() const;

  // Forgets the previous agent's connections before the next one starts.
  void reset();
  // Waits until the agent's "connect" message has arrived on a new
  // connection; returns when it arrived, or nothing after `timeout`.
  std::optional<Clock::time_point> waitForConnect(std::chrono::milliseconds timeout);
  // Problems seen outside the scenarios (a connection lost, an answer
  // nobody waited for, a message that is not JSON); empty when none.
  std::string problems();
  std::uint64_t connectionsSeen();

  void begin(const Scenario& scenario) override;
  void send(AnswerFn done) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl;
};

}  // namespace bench
