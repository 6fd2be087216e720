#pragma once
// The agent's view of the POS terminal: where its API is, how to authorise,
// and the status check. A POSClient never changes once built, so it is shared
// between tasks without a lock; new settings make a new object.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/http/http.h"

namespace tolvane {

class POSClient : public std::enable_shared_from_this<POSClient> {
 public:
  POSClient(std::string baseURL, std::string bearerToken, std::string pinCode, Duration timeout,
            bool debugPOS);

  const std::string& baseURL() const { return baseURL_; }
  const std::string& bearerToken() const { return bearerToken_; }
  // Carried with the settings only; no request or log line ever holds it.
  const std::string& pinCode() const { return pinCode_; }
  // The overall limit of every status check; zero or less: no limit.
  Duration timeout() const { return timeout_; }
  bool debugPOS() const { return debugPOS_; }

  // GET baseURL + "/api/status" with "Authorization: Bearer <token>";
  // success only on status 200. Safe to run on several threads at once.
  Status TestConnection() const;
  // The same check without waiting: done runs on the event loop with the
  // outcome. The client must be owned by a shared_ptr.
  void TestConnectionAsync(std::function<void(Status)> done) const;

 private:
  http::Request statusRequest() const;
  Status checkOutcome(const std::string& url, http::Outcome outcome) const;

  std::string baseURL_;
  std::string bearerToken_;
  std::string pinCode_;
  Duration timeout_;
  bool debugPOS_;
};

std::shared_ptr<const POSClient> NewPOSClient(std::string baseURL, std::string bearerToken,
                                              std::string pinCode, Duration timeout, bool debugPOS);

// The body as error text: at most 512 bytes, longer ones cut there (possibly
// inside a UTF-8 sequence) and followed by "...(truncated)".
std::string truncateBody(std::string_view body);

}  // namespace tolvane
