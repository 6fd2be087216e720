#pragma once
// A small HTTP/1.1 server on 127.0.0.1 with an OS-chosen port, for tests of
// code that talks HTTP. It keeps connections alive, records every request as
// it arrived on the wire and counts accepted connections (to prove reuse).
//
// One I/O thread serves every connection, so a thousand slow answers cost a
// thousand timers, not a thousand threads. The handler runs on that thread:
// it must return quickly and ask for a delay instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;  // exactly as sent, letter case kept
  std::string target;  // the request target: path and query as sent
  HeaderList headers;  // names as sent, in order, repeats kept
  std::string body;
  size_t connection = 0;  // 1-based number of the connection it came on

  // First value of a header, name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
};

struct TestResponse {
  enum class Action {
    Respond,  // send the answer below
    Hang,     // read nothing more and never answer; closed when the server goes
    Close,    // close the connection without answering
  };
  int status = 200;
  HeaderList headers;  // sent in this order, repeated names allowed
  std::string body;
  // Wait this long before acting.
  std::chrono::milliseconds delay{0};
  Action action = Action::Respond;
  // When set: announce this Content-Length, send only `body`, then close, so
  // that the client sees the body cut short.
  std::optional<size_t> announcedLength;
};

class HttpTestServer {
 public:
  using Handler = std::function<TestResponse(const RecordedRequest&)>;

  // Without a handler every request gets 200 with the body "ok".
  explicit HttpTestServer(Handler handler = {});
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "") const;

  void setHandler(Handler handler);
  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  size_t connectionCount() const;
  // Waits until at least n requests have been recorded.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;
};

}  // namespace tolvane::testing
