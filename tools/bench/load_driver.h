// Drives one scenario against one target on the load thread.
#pragma once

#include "workload.h"

#include <boost/asio/io_context.hpp>

#include <functional>

namespace bench {

// Starts the scenario on `io` (the load thread, which also runs `target`) and
// calls `finished` there once, with the result, when the run has ended by its
// limits. Closed loop: latency from sending to the checked answer. Open loop:
// latency from the request's scheduled start, so a target that falls behind
// shows it in full rather than hiding it behind a late send.
void startLoad(boost::asio::io_context& io, Target& target, const Scenario& scenario,
               const LoadLimits& limits, std::function<void(LoadResult)> finished);

}  // namespace bench
