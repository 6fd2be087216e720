#pragma once
// The service program: Start launches the start-up sequence on a thread of
// its own; Stop stops the WebSocket client and raises the exit signal. Neither
// waits for anything.

#include <atomic>
#include <memory>

#include "agent/config/config.h"
#include "agent/status/server.h"
#include "agent/websocket/ws_client.h"
#include "platform/core/stop_signal.h"
#include "platform/service/service.h"

namespace tolvane {

// The service manager's logger, set once by the entry before any thread
// exists and only read afterwards.
extern std::shared_ptr<service::Logger> serviceLogger;

class program : public service::Program {
 public:
  explicit program(std::shared_ptr<Config> cfg) : config(std::move(cfg)) {}

  Status Start() override;
  Status Stop() override;

 private:
  void run();
  void startStatusServer();

  std::shared_ptr<Config> config;
  // Published once by the start-up thread, read by Stop on the main thread:
  // Stop sees either no client or the whole one.
  std::atomic<std::shared_ptr<WSClient>> wsClient;
  std::shared_ptr<StopSignal> exit;
  // The local status page; kept for the life of the process.
  status::ServerPtr statusServer;
};

}  // namespace tolvane
