#pragma once
// The health reporter's timer state, shared by the client's .cpp files.

#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "agent/websocket/ws_client.h"
#include "platform/eventloop/asio_loop.h"

namespace tolvane {

// The reporter's timer fires every healthInterval counted from its start.
// A firing while a report is still being built is held and served once that
// report is done; further firings meanwhile are dropped.
struct WSClient::HealthState {
  HealthState() : timer(loop::ioContext()) {}
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point next;
  bool busy = false;
  bool held = false;
};

}  // namespace tolvane
