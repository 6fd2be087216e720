#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane {

// Runs request tasks. The tasks only parse, hand the request to the HTTP
// engine and later send the answer, so a few threads serve any number of
// requests in flight. A task may drop the last reference to the client, and
// so destroy the pool from one of its own workers: that worker is let go
// instead of joined, and since the queue and its lock are shared with the
// workers rather than owned by the pool, it can still look at them on its way
// out.
class RequestPool {
 public:
  explicit RequestPool(int threads) : state(std::make_shared<State>()) {
    for (int i = 0; i < threads; ++i) workers.emplace_back([s = state] { work(*s); });
  }
  ~RequestPool() {
    {
      std::lock_guard lock(state->mu);
      state->stopping = true;
    }
    state->cv.notify_all();
    for (auto& w : workers) {
      if (w.get_id() == std::this_thread::get_id())
        w.detach();
      else
        w.join();
    }
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(state->mu);
      state->tasks.push_back(std::move(task));
    }
    state->cv.notify_one();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;  // guarded by mu
    bool stopping = false;                    // guarded by mu
  };

  static void work(State& s) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(s.mu);
        s.cv.wait(lock, [&s] { return s.stopping || !s.tasks.empty(); });
        if (s.tasks.empty()) return;
        task = std::move(s.tasks.front());
        s.tasks.pop_front();
      }
      task();
    }
  }

  std::shared_ptr<State> state;
  std::vector<std::thread> workers;
};

}  // namespace tolvane
