// What the benchmark sends and what it expects back: the terminal's
// resources, the scenarios, and the figures one load run yields.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// One resource of the bench terminal. Immutable once built; shared by the
// terminal's, the portal's and the direct client's threads without a lock.
struct Resource {
  std::string path;         // "/json/65536"; the echo body's path is "/echo"
  std::string contentType;  // what the terminal answers with
  std::string bytes;        // the body the terminal serves, or the body posted
  // The "body" of the agent's answer: a JSON body as its JSON value, any
  // other bytes as one JSON string.
  boost::json::value expected;
};

// A JSON object of exactly `size` bytes (size >= 96): items with strings that
// need escaping (quotes, backslashes, control characters, <, > and &,
// non-ASCII), numbers with fractions, nested lists, keys out of order.
std::string makeJsonBody(std::size_t size);

// Text of exactly `size` bytes that is not one JSON text: it opens with a JSON
// object followed by more text, and holds the same characters as the JSON
// bodies. Valid UTF-8.
std::string makeTextBody(std::size_t size);

// The resources the terminal serves, built once.
struct Resources {
  Resources();
  Resource json128;
  Resource json64k;
  Resource text64k;
  Resource json1m;
  Resource echo64k;  // posted to /echo and answered with the same bytes
  const Resource* find(std::string_view path) const;  // GET resources only
};

enum class Method { Get, Post };

// One kind of load. Closed loop: `inFlight` requests outstanding at all times.
// Open loop: `ratePerSecond` requests started on a fixed schedule, whatever
// the answers do.
struct Scenario {
  std::string name;
  Method method = Method::Get;
  const Resource* resource = nullptr;
  int inFlight = 0;
  double ratePerSecond = 0;
};

// How long one load run goes on. Every run ends by itself: after
// `measure` or `maxRequests` measured requests, whichever comes first, and
// answers still missing `answerGrace` later are failures.
struct LoadLimits {
  std::uint64_t warmup = 0;  // closed loop: answers before measuring starts
  std::chrono::milliseconds measure{3000};
  std::uint64_t maxRequests = 100000;
  std::chrono::milliseconds answerGrace{30000};
};

// The outcome of one load run against one target.
struct LoadResult {
  std::uint64_t completed = 0;           // answers checked, warm-up included
  std::uint64_t measured = 0;            // answers inside the measurement
  std::vector<std::int64_t> latencyNs;   // of the measured answers
  double seconds = 0;                    // length of the measurement
  std::uint64_t failureCount = 0;
  std::vector<std::string> failures;     // the first few, for the report

  double requestsPerSecond() const { return seconds > 0 ? double(measured) / seconds : 0; }
  void fail(std::string what);
};

// The p-th percentile (0..100) in milliseconds, nearest rank; 0 when empty.
// Sorts `ns`.
double percentileMs(std::vector<std::int64_t>& ns, double p);

// The median of the values (the lower middle for an even count); 0 when empty.
double median(std::vector<double> values);

// Reports one answer on the load thread: an empty text when it arrived and
// was right, otherwise what was wrong.
using AnswerFn = std::function<void(std::string error)>;

// Something the load is sent to: the agent through the load portal, or the
// terminal directly. Used on the load thread only.
class Target {
 public:
  virtual ~Target() = default;
  // Prepares the requests of a scenario; called before its first send.
  virtual void begin(const Scenario& scenario) = 0;
  // Sends one request of the current scenario; `done` runs exactly once.
  virtual void send(AnswerFn done) = 0;
};

}  // namespace bench
