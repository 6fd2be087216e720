/*
 * Issues a scenario's requests and collects latencies, either as a closed loop with a fixed number
 * in flight or as an open loop with sends due at a fixed rate. In the closed loop each answer
 * posts the next send, and measuring begins once the warm-up answers are in; the open loop
 * measures from its first request. When the request or time limit is reached, issuing stops and
 * the run ends with the last answer or at the deadline. Both ways lead to `finish`, which hands
 * over the result once.
 */
#include "load_driver.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <memory>

namespace bench {

namespace net = boost::asio;

namespace {

// There is no lock, so `io` must be run by one thread. Handlers share ownership of the run, which
// is freed when the last of them is gone.
class LoadRun : public std::enable_shared_from_this<LoadRun> {
 public:
  LoadRun(net::io_context& context, Target& t, const Scenario& s, const LoadLimits& l,
          std::function<void(LoadResult)> onFinished)
      : io(context),
        target(t),
        scenario(s),
        limits(l),
        finished(std::move(onFinished)),
        scheduleTimer(io),
        deadlineTimer(io) {}

  void start() {
    target.begin(scenario);
    begin = Clock::now();
    if (scenario.inFlight > 0) {
      // With a warm-up, the whole of it must fit into `answerGrace`; `startMeasuring` then
      // replaces this deadline.
      if (limits.warmup == 0) startMeasuring(begin);
      else armDeadline(begin + limits.answerGrace);
      for (int i = 0; i < scenario.inFlight; ++i) postClosedSend();
    } else {
      startMeasuring(begin);
      // The rate must be above zero here. 500 requests per second give an interval of 2 ms.
      interval = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / scenario.ratePerSecond));
      scheduleOpen();
    }
  }

 private:
  void startMeasuring(Clock::time_point now) {
    measuring = true;
    measureStart = now;
    lastAnswer = now;
    // A request may be issued just before the measuring time ends, so the grace is added on top of
    // it.
    armDeadline(now + limits.measure + limits.answerGrace);
  }

  void armDeadline(Clock::time_point at) {
    // Setting a new expiry cancels the wait already pending; its handler gets an error code and
    // returns without failing the run.
    deadlineTimer.expires_at(at);
    deadlineTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->done) return;
      self->result.fail(std::to_string(self->outstanding) + " answer(s) missing at the deadline");
      self->finish();
    });
  }

  // The answers still out get `answerGrace` from now; the deadline armed when
  // measuring began may come later and is replaced.
  void stopIssuing(Clock::time_point now) {
    if (!stopped) {
      stopped = true;
      // With 10 s of measuring and 5 s of grace the deadline stands at 15 s. If the request limit
      // is reached at 4 s, it moves forward to 9 s.
      armDeadline(std::min(deadlineTimer.expiry(), now + limits.answerGrace));
    }
    if (outstanding == 0) finish();
  }

  bool measureOver(Clock::time_point now) const {
    return issuedMeasured >= limits.maxRequests || now - measureStart >= limits.measure;
  }

  // Sends are always posted: a target that fails at once (no connection)
  // would otherwise recurse through its callback.
  void postClosedSend() {
    net::post(io, [self = shared_from_this()] { self->closedSend(); });
  }

  void closedSend() {
    if (done) return;
    auto now = Clock::now();
    if (measuring && measureOver(now)) {
      stopIssuing(now);
      return;
    }
    // Fixed at the send: a warm-up request answered after measuring began still doesn't count.
    bool counted = measuring;
    if (counted) ++issuedMeasured;
    ++outstanding;
    target.send([self = shared_from_this(), now, counted](std::string error) {
      self->closedAnswer(now, counted, std::move(error));
    });
  }

  void closedAnswer(Clock::time_point sent, bool counted, std::string error) {
    // Answers may arrive after the deadline ended the run, when `result` has already been moved
    // away.
    if (done) return;
    --outstanding;
    ++result.completed;
    auto now = Clock::now();
    record(now - sent, counted, now, std::move(error));
    if (!measuring && result.completed >= limits.warmup) startMeasuring(now);
    postClosedSend();
  }

  void scheduleOpen() {
    if (done) return;
    auto now = Clock::now();
    for (;;) {
      // Computed from `begin` rather than from the last send, so timer delays don't add up. With a
      // 2 ms interval and a wake-up at 7 ms, the requests due at 2, 4 and 6 ms go out at once,
      // each timed from its own due time.
      Clock::time_point due = begin + interval * static_cast<Clock::rep>(issuedMeasured);
      if (issuedMeasured >= limits.maxRequests || due - begin >= limits.measure) {
        stopIssuing(now);
        return;
      }
      if (due > now) {
        scheduleTimer.expires_at(due);
        scheduleTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
          if (!ec) self->scheduleOpen();
        });
        return;
      }
      ++issuedMeasured;
      ++outstanding;
      target.send([self = shared_from_this(), due](std::string error) {
        self->openAnswer(due, std::move(error));
      });
    }
  }

  void openAnswer(Clock::time_point due, std::string error) {
    if (done) return;
    --outstanding;
    ++result.completed;
    auto now = Clock::now();
    record(now - due, true, now, std::move(error));
    if (stopped && outstanding == 0) finish();
  }

  void record(Clock::duration latency, bool counted, Clock::time_point now, std::string error) {
    if (!error.empty()) {
      result.fail(scenario.name + ": " + error);
      return;
    }
    if (!counted) return;
    ++result.measured;
    result.latencyNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count());
    // The measured time ends at the last good answer, so waiting for a missing one doesn't lower
    // the throughput.
    lastAnswer = now;
  }

  void finish() {
    if (done) return;
    done = true;
    scheduleTimer.cancel();
    deadlineTimer.cancel();
    if (measuring) result.seconds = std::chrono::duration<double>(lastAnswer - measureStart).count();
    // Posted so that `finished` doesn't run inside a target's callback or a timer handler.
    net::post(io, [finished = std::move(finished), result = std::move(result)]() mutable {
      finished(std::move(result));
    });
  }

  net::io_context& io;
  Target& target;
  const Scenario scenario;
  const LoadLimits limits;
  std::function<void(LoadResult)> finished;
  net::steady_timer scheduleTimer;
  net::steady_timer deadlineTimer;
  LoadResult result;
  Clock::time_point begin;
  Clock::time_point measureStart;
  Clock::time_point lastAnswer;
  Clock::duration interval{};
  std::uint64_t issuedMeasured = 0;
  std::uint64_t outstanding = 0;
  bool measuring = false;
  bool stopped = false;
  bool done = false;
};

}  // namespace

void startLoad(net::io_context& io, Target& target, const Scenario& scenario,
               const LoadLimits& limits, std::function<void(LoadResult)> finished) {
  net::post(io, [&io, &target, scenario, limits, finished = std::move(finished)]() mutable {
    std::make_shared<LoadRun>(io, target, scenario, limits, std::move(finished))->start();
  });
}

}  // namespace bench
