#pragma once
// The agent's one event loop: a single thread that runs every network
// exchange of the process (the portal's WebSocket connection, the HTTP
// client's transfers, the local status server) and the timers around them.
//
// Work posted here must never block: no sleeps, no waits on other threads,
// no blocking socket calls. Code that needs the loop's io_context includes
// platform/eventloop/asio_loop.h from a .cpp file.
//
// The thread starts on first use and runs for the life of the process; it is
// stopped and joined at normal exit, after its last handler and before
// OpenSSL's own clean-up at exit frees what the handlers used.

#include <functional>

namespace tolvane::loop {

// Runs fn on the loop thread, after what is already queued there.
void post(std::function<void()> fn);

// Runs fn now when called on the loop thread, else posts it.
void dispatch(std::function<void()> fn);

// True on the loop thread itself.
bool onLoopThread();

// True once the process is exiting: posted work will not run any more.
bool stopped();

}  // namespace tolvane::loop
