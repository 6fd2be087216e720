#pragma once
// libcurl's multi socket interface driven by the agent's event loop, in the
// shape of curl's own docs/examples/asiohiper.cpp: every socket a transfer
// uses is opened here (CURLOPT_OPENSOCKETFUNCTION) and watched on the loop
// for what curl asks (CURLMOPT_SOCKETFUNCTION), and curl's one timeout is a
// loop timer (CURLMOPT_TIMERFUNCTION). Private to platform/http: only
// http.cpp and curl_multi_loop.cpp include it.
//
// Whether a pooled connection may carry another request is decided here, in
// one place (see CurlMultiLoop::mayCarryAnother): a connection that has
// carried a transfer and is idle is still watched, and bytes or a close that
// arrive on it end it, so that no answer meant for one request (a late extra
// answer, a late HEAD body, an unrequested "408") is read as the answer to
// the next. The socket is shut down, never closed: libcurl owns it, finds it
// dead when it next looks, and opens a fresh connection instead.
//
// A request that must not reach the server twice goes on pooled connections
// like any other, and its second attempt is refused here instead (see
// SendOnce): libcurl sends a request again, on another connection, when a
// reused one closed before a byte of the answer came, and it calls the
// pre-request callback (CURLOPT_PREREQFUNCTION) before every attempt.
//
// Everything here runs on the loop thread.

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>

namespace tolvane::http {

class CurlMultiLoop {
 public:
  // Called on the loop for every transfer that ended, after it has left the
  // multi handle.
  using Ended = void (*)(CURL* easy, CURLcode result);

  // The process's one multi handle; the first call names what to do with
  // ended transfers. Never destroyed: transfers may still be in flight while
  // the process ends.
  static CurlMultiLoop& instance(Ended ended);

  // What one transfer whose request must go out at most once has done. A
  // second attempt is let through only when the first one's request never
  // left: its pooled connection was found unfit at the last look before
  // sending and shut down, so the write failed and libcurl tries another
  // connection. Any other second attempt follows one whose request may have
  // reached the server on a connection that then died; it is refused, and
  // the transfer ends with CURLE_ABORTED_BY_CALLBACK.
  struct SendOnce {
    // An attempt's request went out, in part or whole, or may have.
    bool mayHaveGone = false;
    // A later attempt was refused; nothing else sets it.
    bool refused = false;
  };

  // Sets the callbacks through which the loop opens, watches and closes an
  // easy handle's sockets; again after every curl_easy_reset. `once` is
  // null for a transfer whose request libcurl may send again; otherwise it
  // is fresh for this transfer and lives until the transfer has ended.
  void adopt(CURL* easy, SendOnce* once);

  // Starts the transfer; curl then drives it through the loop until it ends.
  // A burst of transfers beyond what may run at once waits here, in order,
  // for running ones to end; `deadline` is the time limit set on the easy
  // handle (CURLOPT_TIMEOUT_MS), which is shortened by the time waited.
  CURLMcode add(CURL* easy, std::optional<std::chrono::steady_clock::time_point> deadline);

  struct Impl;

 private:
  explicit CurlMultiLoop(Ended ended);
  std::unique_ptr<Impl> impl;
};

}  // namespace tolvane::http
