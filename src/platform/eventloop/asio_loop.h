#pragma once
// The event loop's io_context, for the platform units that drive their
// sockets and timers on it. Include from .cpp files only.

#include <boost/asio/io_context.hpp>

#include "platform/eventloop/event_loop.h"

namespace tolvane::loop {

boost::asio::io_context& ioContext();

}  // namespace tolvane::loop
