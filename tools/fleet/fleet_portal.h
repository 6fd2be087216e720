// The fleet portal: the portal's REST routes and WebSocket endpoint for many
// agents at once, on 127.0.0.1, with a switch that cuts every connection and
// turns upgrades away for a while, and a log of every upgrade attempt.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fleet {

using Clock = std::chrono::steady_clock;

// One WebSocket upgrade request, as the portal saw it arrive.
struct Attempt {
  Clock::time_point at;
  std::string agentID;
  bool accepted = false;
};

// REST: GET /api/agents/<id> answers the record ASSIGNED (no terminal: the
// agent uses its local POS settings); POST /api/agents/<id>/heartbeat
// answers {"status":"ok"}; GET /api/status answers 200, so the portal is the
// agents' POS terminal too. WebSocket: /ws?agentId=<id>; "connect" is
// answered with "connect_ack" and counts the agent as connected.
//
// The attempt log, when a path is given: one line per event, the time in
// seconds since the portal started first:
//   <t> upgrade accepted <agentId>
//   <t> upgrade refused <agentId>
//   <t> connect <agentId>
//   <t> cut
//   <t> return
// ("return": from then on upgrades are no longer refused for the down
// time; with refuseFirst each agent's first attempt after the cut is still
// refused.)
//
// Runs on the io_context's one thread; the other members are for the
// tool's main thread.
class FleetPortal {
 public:
  explicit FleetPortal(boost::asio::io_context& io);
  ~FleetPortal();

  // 127.0.0.1, a port of the system's choosing. Error text, or empty.
  std::string listen(const std::optional<std::filesystem::path>& attemptLog);
  std::uint16_t port() const;

  // Closes every WebSocket connection at once (no close frame, as a portal
  // that restarts), then refuses every upgrade for `down`, and, with
  // refuseFirst, the first attempt of each agent after the cut. Returns the
  // time of the cut.
  Clock::time_point cut(std::chrono::milliseconds down, bool refuseFirst);

  // Agents whose latest connection has sent "connect" and is still open.
  std::size_t connected();
  // Distinct agents that sent "connect" on a connection opened after the cut,
  // and when the last of them did.
  std::size_t back(Clock::time_point* last);
  std::vector<Attempt> attempts();
  Clock::time_point started() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl;
};

}  // namespace fleet
