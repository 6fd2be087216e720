#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <thread>

#include "platform/core/log.h"
#include "platform/eventloop/asio_loop.h"

namespace tolvane::loop {
namespace {

namespace net = boost::asio;

// Never destroyed: handlers may still release objects that refer to the
// context while the process exits.
class LoopThread {
 public:
  static LoopThread& get() {
    static LoopThread* instance = new LoopThread();
    return *instance;
  }

  net::io_context& context() { return ioc; }
  bool inThisThread() const { return std::this_thread::get_id() == id.load(); }
  bool stopped() const { return stopping.load(); }

 private:
  LoopThread() : guard(net::make_work_guard(ioc)) {
    // OpenSSL registers its clean-up at exit on first use; making sure that
    // happened first makes ours run before it (exit handlers run in reverse).
    OPENSSL_init_ssl(0, nullptr);
    thread = std::thread([this] {
      id.store(std::this_thread::get_id());
      // The lines of one turn of the loop go out in one write, at its end.
      log::holdLinesOnThisThread([this] { net::post(ioc, [] { log::flush(); }); });
      // A handler that throws (running out of memory, say) loses its own
      // work but never takes the loop, and with it the process, down.
      for (;;) {
        try {
          ioc.run();
          log::flush();
          return;
        } catch (const std::exception& e) {
          TLOG("WARNING: event loop handler failed: %s", e.what());
        } catch (...) {
          TLOG("WARNING: event loop handler failed");
        }
      }
    });
    std::atexit([] { get().stopAtExit(); });
  }

  void stopAtExit() {
    stopping = true;
    ioc.stop();
    if (inThisThread()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
    log::flush();
  }

  // One thread runs the context: handlers never race each other.
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::thread thread;
  std::atomic<std::thread::id> id;
  std::atomic<bool> stopping{false};
};

}  // namespace

net::io_context& ioContext() { return LoopThread::get().context(); }

void post(std::function<void()> fn) { net::post(LoopThread::get().context(), std::move(fn)); }

void dispatch(std::function<void()> fn) {
  if (onLoopThread()) {
    fn();
    return;
  }
  post(std::move(fn));
}

bool onLoopThread() { return LoopThread::get().inThisThread(); }

bool stopped() { return LoopThread::get().stopped(); }

}  // namespace tolvane::loop
