#pragma once
// What the local status page and /metrics report: a process-wide registry
// that the agent's units feed through one-line record calls.
//
// Thread safety: every function may be called from any thread at any time.
// Counters are atomics; the identity and the ring of recent requests sit
// behind one mutex that is held only to copy a few strings, never across
// I/O, so the event loop can read a snapshot without waiting on anyone.
// Lock order: that mutex is always taken last. Callers may hold other locks
// (today none does: the WebSocket client records from its event loop with no
// lock held); nothing is called while it is held, the queue-depth callback
// included.
//
// Nothing secret is recorded: no agent ID, bearer token, PIN, header or body.
// Paths are kept without their query, and every URL in a failure text or a
// terminal address is cut down to scheme, host, port and path.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/duration.h"

namespace tolvane::status {

using WallTime = std::chrono::system_clock::time_point;

// What became of a request's answer.
enum class Delivery { Live, Queued, Replayed };
std::string_view deliveryName(Delivery d);

// How the request itself ended.
enum class Outcome {
  Answered,  // the terminal gave an HTTP status (any status)
  Failed,    // no answer from the terminal: exchange or body read failed
  Rejected,  // the portal's request could not be performed as sent
};
std::string_view outcomeName(Outcome o);

struct RequestRecord {
  WallTime at{};
  std::string requestID;
  std::string method;  // empty when the request never got that far
  std::string path;    // without scheme, host, query and fragment
  Outcome outcome = Outcome::Answered;
  int httpStatus = 0;   // Answered only
  std::string failure;  // Failed and Rejected: the answer's error text
  Duration duration{};  // time spent on the terminal; zero when never sent
  Delivery delivery = Delivery::Live;
};

// Upper bounds of the request duration histogram, in seconds.
inline constexpr double kDurationBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,   1,    2.5,   5,    10,  30};
inline constexpr size_t kDurationBucketCount = std::size(kDurationBuckets);
// The ring of recent requests shown on the page.
inline constexpr size_t kRecentRequests = 100;

// ---- recording --------------------------------------------------------------

// Start-up: who the agent is. Empty values are shown as such. The agent ID
// is not taken: it is the agent's credential with the portal.
void SetIdentity(std::string agentCode, std::string company, std::string terminal);
// The POS terminal's base URL; again whenever the portal pushes new settings.
void SetTerminalAddress(std::string baseURL);
// The portal proxy's "host:port" (never its user or password); empty: the
// agent connects directly.
void SetPortalProxy(std::string hostPort);
// The queue's file, how to read its depth, and how many of its answers only
// memory holds (writing the file fails; 0 otherwise). Neither may block (they
// are called on the event loop).
void SetQueue(std::string path, std::function<std::int64_t()> depth,
              std::function<std::int64_t()> heldInMemory = {});

// One request's answer was handed over for delivery. Its path is read as the
// URL the request named, of which only the path is kept.
void RequestDone(RequestRecord record);
// The same from its parts; url may be a whole URL (only its path is kept).
// deliveredLive: the answer went out on the connection (else it was queued).
void RequestDone(std::string_view requestID, std::string_view method, std::string_view url,
                 Outcome outcome, int httpStatus, std::string_view failure, Duration duration,
                 bool deliveredLive);
// A request answer that missed the connection went into the queue.
void AnswerQueued();
// An answer written on a connection that was lost before the portal's TCP
// acknowledged it went back into the queue.
void AnswerRequeued();
// A queued answer went out after a reconnect; marks the request on the page.
void Replayed(std::string_view requestID);
// The connection to the portal came up (true) or went down (false). Repeats
// of the current state are ignored, so "since" keeps the first transition.
void Connected(bool up);
// The run loop lost its connection and is about to connect again.
void Reconnect();
void HeartbeatFailed();
void HealthSent();
// One error of the kind the health report counts.
void ErrorCounted();

// ---- reading ----------------------------------------------------------------

struct Snapshot {
  WallTime now{};
  Duration uptime{};
  std::string version;
  std::string agentCode, company, terminal, terminalAddress;
  bool connected = false;
  WallTime stateSince{};  // zero before the first connect
  bool everConnected = false;
  std::string queuePath;
  std::int64_t queueDepth = 0;
  // Answers the queue holds in memory only: a stop or a crash loses them.
  std::int64_t queueHeldInMemory = 0;
  std::string portalProxy;  // host:port, empty when direct
  std::int64_t requestsAnswered = 0, requestsFailed = 0, requestsRejected = 0;
  std::int64_t answersQueued = 0, answersReplayed = 0, answersRequeued = 0;
  std::int64_t reconnects = 0, heartbeatFailures = 0, healthSent = 0, errors = 0;
  // Cumulative counts per bucket of kDurationBuckets, then the total count.
  std::vector<std::int64_t> durationBuckets;
  std::int64_t durationCount = 0;
  double durationSumSeconds = 0;
  std::vector<RequestRecord> recent;  // newest first
};

Snapshot Capture();

// Forgets everything recorded, for tests that share the process.
void ResetForTest();

// ---- rendering (pure) -------------------------------------------------------

// The Prometheus text exposition format, version 0.0.4.
std::string RenderMetrics(const Snapshot& s);
// The page a person reads; reloads itself every refreshSeconds.
std::string RenderPage(const Snapshot& s, int refreshSeconds = 5);
// The /healthz body: {"status":"connected"|"disconnected",...}; "degraded"
// (with "connected" and "heldInMemory") while the queue holds answers that
// never reached its file.
std::string RenderHealth(const Snapshot& s);
// Whether /healthz answers 200: connected, and no answer held in memory only.
bool Healthy(const Snapshot& s);

// "http://user:pw@host:1/a/b?q#f" -> "/a/b"; a text without scheme keeps its
// path part. Never longer than about 200 characters.
std::string PathOf(std::string_view url);
// A terminal's base URL as the page shows it: "scheme://host:port/path".
std::string TerminalAddressOf(std::string_view baseURL);
// Every URL in a text cut down to scheme, host, port and path: user
// information, query and fragment go. "failed: http://u:p@h:1/a?k=v#f x" ->
// "failed: http://h:1/a x". A URL ends at a blank, a quote or an angle
// bracket.
std::string WithoutURLSecrets(std::string_view text);
// &, <, >, " and ' as character references.
std::string HtmlEscape(std::string_view text);

}  // namespace tolvane::status
