/*
 * Sends a periodic health report over the connection, each one preceded by a probe of the POS
 * terminal. A timer chain calls onHealthTick, which starts sendHealthReport when connected and no
 * report is under way. The busy and held flags in the shared health state keep reports from
 * overlapping.
 */
#include "agent/registration/identity.h"
#include "agent/status/status.h"
#include "agent/version.h"
#include "agent/websocket/health_state.h"
#include "agent/websocket/ws_client.h"
#include "platform/core/log.h"
#include "platform/eventloop/asio_loop.h"

namespace tolvane {

void WSClient::startHealthReporter() {
  health = std::make_shared<HealthState>();
  // The first report is due one full interval after the start, not at once.
  health->next = std::chrono::steady_clock::now() + healthInterval;
  // The timer's handler keeps only a weak reference: a client that is gone
  // stops its reporter.
  std::weak_ptr<WSClient> weak = shared_from_this();
  // Shared so that the timer's handler can call the same function again to arm the next wait.
  auto arm = std::make_shared<std::function<void()>>();
  *arm = [weak, arm] {
    auto self = weak.lock();
    if (!self) return;
    auto& h = *self->health;
    h.timer.expires_at(h.next);
    h.timer.async_wait([weak, arm](const boost::system::error_code& ec) {
      auto client = weak.lock();
      if (ec || !client || client->stopping) {
        // Ends the chain; breaks the cycle of the function holding itself.
        *arm = nullptr;
        return;
      }
      auto& hs = *client->health;
      auto now = std::chrono::steady_clock::now();
      // Steps along the original schedule, so delays do not add up, and skips ticks already past:
      // with a 30 s interval, next at 100 s and now at 170 s, it goes 130, 160, 190 and stops. The
      // interval must be above zero for the loop to end.
      do {
        hs.next += client->healthInterval;
      } while (hs.next <= now);
      client->onHealthTick();
      if (*arm) (*arm)();
    });
  };
  (*arm)();
}

void WSClient::onHealthTick() {
  if (health->busy) {
    // However many ticks fall into a running report, they leave a single follow-up.
    health->held = true;
    return;
  }
  if (connected) sendHealthReport();
}

void WSClient::sendHealthReport() {
  health->busy = true;
  std::string host = hostName().value_or("");
  // The probe runs first; it can last the POS time limit while the client
  // goes on with everything else.
  getPOSClient()->TestConnectionAsync([self = shared_from_this(), host](Status tested) {
    // Reads and clears in one step, so an error counted at the same moment lands in this report or
    // the next, never in both.
    std::int64_t errors = self->errorCount.exchange(0);
    auto up = std::chrono::steady_clock::now() - self->startTime;
    // Splits off whole seconds before converting; with nanosecond ticks, 90.25 s becomes 90 plus
    // 250000000 / 1e9.
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(up);
    double uptime = static_cast<double>(whole.count()) +
                    static_cast<double>((up - whole).count()) / 1e9;

    HealthPayload payload;
    payload.Version = kVersion;
    payload.Hostname = host;
    payload.OS = kOSName;
    payload.Arch = kArchName;
    payload.PosReachable = tested.has_value();
    payload.UptimeSeconds = uptime;
    payload.ErrorCount = errors;
    payload.ConnectedSince = rfc3339Local(self->connectedSince);
    WSMessage msg;
    msg.Type = "health";
    msg.Payload = std::move(payload);

    // Must run on every way out, encoding and send failures included, or busy stays set and later
    // ticks send nothing.
    auto finished = [self] {
      auto& h = *self->health;
      h.busy = false;
      if (h.held) {
        h.held = false;
        if (self->connected && !self->stopping) self->sendHealthReport();
      }
    };
    auto text = encodeMessage(msg);
    if (!text) {
      TLOG("Failed to send health report: %v",
           Error{Sprintf("failed to marshal message: %v", text.error())});
      return finished();
    }
    self->send(std::move(*text), [finished](Status sent, std::string) {
      if (!sent)
        TLOG("Failed to send health report: %v", sent.error());
      else
        status::HealthSent();
      finished();
    });
  });
}

}  // namespace tolvane
