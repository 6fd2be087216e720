#pragma once
// Waiting on the event loop from another thread, for the client's blocking
// operations.

#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "platform/eventloop/event_loop.h"

namespace tolvane {

// Runs start on the event loop and waits for the value it hands to its
// callback. On the loop itself nothing can wait: start runs there at once,
// and when it has not called back by the time it returns, onLoop is given.
template <class T>
T awaitOnLoop(std::function<void(std::function<void(T)>)> start, T onLoop = T{}) {
  if (loop::onLoopThread()) {
    auto value = std::make_shared<std::optional<T>>();
    start([value](T v) {
      if (!*value) value->emplace(std::move(v));
    });
    return *value ? std::move(**value) : std::move(onLoop);
  }
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto once = std::make_shared<std::once_flag>();
  loop::post([start = std::move(start), promise, once] {
    start([promise, once](T v) {
      std::call_once(*once, [&] { promise->set_value(std::move(v)); });
    });
  });
  return future.get();
}

}  // namespace tolvane
