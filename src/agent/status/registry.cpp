#include <algorithm>
#include <array>
#include <atomic>
#include <deque>

#include "agent/status/status.h"
#include "agent/version.h"
#include "platform/core/mutex.h"

namespace tolvane::status {
namespace {

// Long texts from the portal (a method, a URL) are cut so the ring's memory
// stays bounded whatever the portal sends.
constexpr size_t kMaxMethod = 16;
constexpr size_t kMaxFailure = 300;

// Counts bytes, and adds the dots after the cut: with max 16, a method of 20 bytes becomes 19
// bytes long. Limits are therefore for the kept text, not for the result.
std::string clip(std::string s, size_t max) {
  if (s.size() > max) {
    s.resize(max);
    s += "...";
  }
  return s;
}

// Uptime counts from when the executable was loaded, not from the first
// record (which may come after a long wait for the portal).
const std::chrono::steady_clock::time_point kLoaded = std::chrono::steady_clock::now();

struct Registry {
  std::atomic<std::int64_t> answered{0}, failed{0}, rejected{0};
  std::atomic<std::int64_t> queued{0}, replayed{0}, requeued{0};
  std::atomic<std::int64_t> reconnects{0}, heartbeatFailures{0}, healthSent{0}, errors{0};
  std::array<std::atomic<std::int64_t>, kDurationBucketCount> buckets{};
  std::atomic<std::int64_t> durationCount{0};
  // Whole nanoseconds, so that fetch_add on an integer loses nothing to rounding; Capture converts
  // the total to seconds.
  std::atomic<std::int64_t> durationSumNanos{0};

  Mutex stateMutex;
  std::string agentCode TOLVANE_GUARDED_BY(stateMutex),
      company TOLVANE_GUARDED_BY(stateMutex), terminal TOLVANE_GUARDED_BY(stateMutex),
      terminalAddress TOLVANE_GUARDED_BY(stateMutex), queuePath TOLVANE_GUARDED_BY(stateMutex),
      portalProxy TOLVANE_GUARDED_BY(stateMutex);
  std::function<std::int64_t()> queueDepth TOLVANE_GUARDED_BY(stateMutex);
  std::function<std::int64_t()> queueHeld TOLVANE_GUARDED_BY(stateMutex);
  bool connected TOLVANE_GUARDED_BY(stateMutex) = false;
  bool everConnected TOLVANE_GUARDED_BY(stateMutex) = false;
  WallTime stateSince TOLVANE_GUARDED_BY(stateMutex){};
  std::deque<RequestRecord> recent TOLVANE_GUARDED_BY(stateMutex);  // newest first

  std::chrono::steady_clock::time_point started TOLVANE_GUARDED_BY(stateMutex) = kLoaded;

  void clear() {
    for (auto* c : {&answered, &failed, &rejected, &queued, &replayed, &requeued, &reconnects,
                    &heartbeatFailures, &healthSent, &errors, &durationCount, &durationSumNanos})
      c->store(0);
    for (auto& b : buckets) b.store(0);
    MutexLock lock(stateMutex);
    agentCode.clear();
    company.clear();
    terminal.clear();
    terminalAddress.clear();
    portalProxy.clear();
    queuePath.clear();
    queueDepth = nullptr;
    queueHeld = nullptr;
    connected = false;
    everConnected = false;
    stateSince = {};
    recent.clear();
    started = std::chrono::steady_clock::now();
  }
};

// Never destroyed: detached threads may still record while the process exits.
Registry& reg() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

// RenderPage uses these words both as cell text and as CSS class names, so a changed word needs
// its style rule changed too. The return after the switch serves a value outside the enumerators.
std::string_view deliveryName(Delivery d) {
  switch (d) {
    case Delivery::Live:
      return "live";
    case Delivery::Queued:
      return "queued";
    case Delivery::Replayed:
      return "replayed";
  }
  return "live";
}

std::string_view outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Answered:
      return "answered";
    case Outcome::Failed:
      return "failed";
    case Outcome::Rejected:
      return "rejected";
  }
  return "answered";
}

void SetIdentity(std::string agentCode, std::string company, std::string terminal) {
  Registry& r = reg();
  MutexLock lock(r.stateMutex);
  r.agentCode = std::move(agentCode);
  r.company = std::move(company);
  r.terminal = std::move(terminal);
}

void SetTerminalAddress(std::string baseURL) {
  std::string shown = TerminalAddressOf(baseURL);
  Registry& r = reg();
  MutexLock lock(r.stateMutex);
  r.terminalAddress = std::move(shown);
}

// Stored as given, without the reduction SetTerminalAddress applies: the caller passes host and
// port only.
void SetPortalProxy(std::string hostPort) {
  Registry& r = reg();
  MutexLock lock(r.stateMutex);
  r.portalProxy = std::move(hostPort);
}

void SetQueue(std::string path, std::function<std::int64_t()> depth,
              std::function<std::int64_t()> heldInMemory) {
  Registry& r = reg();
  MutexLock lock(r.stateMutex);
  r.queuePath = std::move(path);
  r.queueDepth = std::move(depth);
  r.queueHeld = std::move(heldInMemory);
}

void RequestDone(RequestRecord record) {
  Registry& r = reg();
  switch (record.outcome) {
    case Outcome::Answered:
      r.answered.fetch_add(1);
      break;
    case Outcome::Failed:
      r.failed.fetch_add(1);
      break;
    case Outcome::Rejected:
      r.rejected.fetch_add(1);
      break;
  }
  // Only requests that reached the terminal have a duration worth counting.
  if (record.outcome != Outcome::Rejected) {
    double seconds = std::chrono::duration<double>(record.duration).count();
    // Buckets are cumulative: a duration counts in every bucket whose bound it does not exceed.
    // With bounds 0.1, 0.5 and 1, a request of 0.3 s would raise the last two.
    for (size_t i = 0; i < kDurationBucketCount; ++i)
      if (seconds <= kDurationBuckets[i]) r.buckets[i].fetch_add(1);
    // Raised after the buckets, so a Capture running in between can find a bucket ahead of the
    // count; it lowers such a bucket to the count.
    r.durationCount.fetch_add(1);
    r.durationSumNanos.fetch_add(std::max<std::int64_t>(0, record.duration.count()));
  }

  record.method = clip(std::move(record.method), kMaxMethod);
  // Harmless for a path the other overload has already cut: its 203 bytes are cut to 200 and get
  // the same dots again.
  record.path = PathOf(record.path);
  record.failure = clip(WithoutURLSecrets(record.failure), kMaxFailure);
  record.requestID = clip(std::move(record.requestID), 100);
  if (record.at == WallTime{}) record.at = std::chrono::system_clock::now();

  MutexLock lock(r.stateMutex);
  r.recent.push_front(std::move(record));
  // Each call adds one entry, so dropping one from the old end is enough to keep the limit.
  if (r.recent.size() > kRecentRequests) r.recent.pop_back();
}

void RequestDone(std::string_view requestID, std::string_view method, std::string_view url,
                 Outcome outcome, int httpStatus, std::string_view failure, Duration duration,
                 bool deliveredLive) {
  RequestRecord r;
  r.requestID = std::string(requestID.substr(0, 100));
  r.method = std::string(method.substr(0, kMaxMethod));
  r.path = std::string(url);  // reduced to its path below, once
  r.outcome = outcome;
  r.httpStatus = httpStatus;
  // Cut to length only after its URLs are reduced: a URL cut short could
  // show part of its user information as a host.
  r.failure = std::string(failure);
  r.duration = duration;
  r.delivery = deliveredLive ? Delivery::Live : Delivery::Queued;
  RequestDone(std::move(r));
}

void AnswerQueued() { reg().queued.fetch_add(1); }
void AnswerRequeued() { reg().requeued.fetch_add(1); }

// The counter rises even if the request has already left the ring. The search runs from the newest
// entry and changes one at most, so with duplicate IDs a second call marks the next older queued
// entry.
void Replayed(std::string_view requestID) {
  Registry& r = reg();
  r.replayed.fetch_add(1);
  // An empty ID would match whichever queued entry was recorded without one.
  if (requestID.empty()) return;
  MutexLock lock(r.stateMutex);
  for (auto& rec : r.recent) {
    if (rec.requestID == requestID && rec.delivery == Delivery::Queued) {
      rec.delivery = Delivery::Replayed;
      break;
    }
  }
}

void Connected(bool up) {
  Registry& r = reg();
  MutexLock lock(r.stateMutex);
  // A repeated report keeps the old time. Up at 10:00, up again at 10:05 and down at 10:10 gives
  // "since 10:00" until 10:10, then "since 10:10".
  if (r.connected == up && r.stateSince != WallTime{}) return;
  if (!up && !r.everConnected) return;  // nothing to have lost yet
  r.connected = up;
  r.everConnected = r.everConnected || up;
  r.stateSince = std::chrono::system_clock::now();
}

void Reconnect() { reg().reconnects.fetch_add(1); }
void HeartbeatFailed() { reg().heartbeatFailures.fetch_add(1); }
void HealthSent() { reg().healthSent.fetch_add(1); }
void ErrorCounted() { reg().errors.fetch_add(1); }

Snapshot Capture() {
  Registry& r = reg();
  Snapshot s;
  s.now = std::chrono::system_clock::now();
  s.version = kVersion;
  s.requestsAnswered = r.answered.load();
  s.requestsFailed = r.failed.load();
  s.requestsRejected = r.rejected.load();
  s.answersQueued = r.queued.load();
  s.answersReplayed = r.replayed.load();
  s.answersRequeued = r.requeued.load();
  s.reconnects = r.reconnects.load();
  s.heartbeatFailures = r.heartbeatFailures.load();
  s.healthSent = r.healthSent.load();
  s.errors = r.errors.load();
  for (auto& b : r.buckets) s.durationBuckets.push_back(b.load());
  s.durationCount = r.durationCount.load();
  s.durationSumSeconds = static_cast<double>(r.durationSumNanos.load()) / 1e9;
  // A count read after its buckets may be ahead of them; never behind.
  for (auto& b : s.durationBuckets) b = std::min(b, s.durationCount);

  std::function<std::int64_t()> depth, held;
  {
    MutexLock lock(r.stateMutex);
    s.uptime = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - r.started);
    s.agentCode = r.agentCode;
    s.company = r.company;
    s.terminal = r.terminal;
    s.terminalAddress = r.terminalAddress;
    s.portalProxy = r.portalProxy;
    s.queuePath = r.queuePath;
    depth = r.queueDepth;
    held = r.queueHeld;
    s.connected = r.connected;
    s.everConnected = r.everConnected;
    s.stateSince = r.stateSince;
    s.recent.assign(r.recent.begin(), r.recent.end());
  }
  if (depth) s.queueDepth = depth();
  if (held) s.queueHeldInMemory = held();
  return s;
}

void ResetForTest() { reg().clear(); }

}  // namespace tolvane::status
