/*
 * Asks the POS terminal for its status over HTTP and turns the answer into a Status. The blocking
 * and the callback check build the same request, reject one that cannot be built before anything
 * is sent, and hand the exchange's outcome to checkOutcome, so both report failures in the same
 * words. The methods are const and share only the settings fixed at construction.
 */
#include "agent/posclient/pos_client.h"

#include <utility>

#include "platform/core/log.h"
#include "platform/http/http.h"

namespace tolvane {

namespace {
constexpr size_t kMaxErrorBody = 512;
}  // namespace

POSClient::POSClient(std::string baseURL, std::string bearerToken, std::string pinCode,
                     Duration timeout, bool debugPOS)
    : baseURL_(std::move(baseURL)),
      bearerToken_(std::move(bearerToken)),
      pinCode_(std::move(pinCode)),
      timeout_(timeout),
      debugPOS_(debugPOS) {}

// Creating the object through make_shared is what lets TestConnectionAsync call shared_from_this.
std::shared_ptr<const POSClient> NewPOSClient(std::string baseURL, std::string bearerToken,
                                              std::string pinCode, Duration timeout, bool debugPOS) {
  return std::make_shared<const POSClient>(std::move(baseURL), std::move(bearerToken),
                                           std::move(pinCode), timeout, debugPOS);
}

std::string truncateBody(std::string_view body) {
  if (body.size() <= kMaxErrorBody) return std::string(body);
  // A 600-byte body becomes 526 bytes: the first 512 plus the 14-byte marker.
  return std::string(body.substr(0, kMaxErrorBody)) + "...(truncated)";
}

http::Request POSClient::statusRequest() const {
  http::Request req;
  req.method = "GET";
  req.url = baseURL_ + "/api/status";
  req.headers = {{"Authorization", "Bearer " + bearerToken_}};
  req.timeout = timeout_;
  return req;
}

// Only ReadBody leaves the switch; the other failure kinds return there, having no status to
// judge.
Status POSClient::checkOutcome(const std::string& url, http::Outcome outcome) const {
  http::Response response;
  if (outcome) {
    response = std::move(*outcome);
  } else {
    auto& failure = outcome.error();
    switch (failure.kind) {
      case http::FailureKind::CreateRequest:
        return fail(Sprintf("failed to create request: %v", failure.message));
      case http::FailureKind::Exchange:
        if (debugPOS_)
          TLOG("[POS-DEBUG] <<< GET %s ERROR (%s): %v", url, failure.elapsed, failure.message);
        return fail(Sprintf("POS terminal unreachable: %v", failure.message));
      case http::FailureKind::ReadBody:
        // The answer arrived; a body cut short is taken as far as it came.
        response = std::move(failure.partial).value_or(http::Response{});
        // A 200 whose body broke off still succeeds, as only the status decides.
        break;
    }
  }

  // Logged before the status test so refused answers show up too, with the body in full.
  if (debugPOS_)
    TLOG("[POS-DEBUG] <<< GET %s %d (%s)\n%s", url, response.status, response.elapsed,
         response.body);
  if (response.status != 200)
    return fail(Sprintf("POS terminal returned status %d: %s", response.status,
                        truncateBody(response.body)));
  return ok();
}

Status POSClient::TestConnection() const {
  http::Request req = statusRequest();
  // Checked ahead of the debug line, so ">>>" is logged only for a request that passed.
  if (auto why = http::createRequestError(req)) return fail(Sprintf("failed to create request: %v", *why));
  if (debugPOS_) TLOG("[POS-DEBUG] >>> GET %s", req.url);
  std::string url = req.url;
  return checkOutcome(url, http::perform(req));
}

void POSClient::TestConnectionAsync(std::function<void(Status)> done) const {
  http::Request req = statusRequest();
  if (auto why = http::createRequestError(req)) {
    // Here done runs before this function returns.
    done(fail(Sprintf("failed to create request: %v", *why)));
    return;
  }
  if (debugPOS_) TLOG("[POS-DEBUG] >>> GET %s", req.url);
  // Copied because req is moved away in the same call that captures url.
  std::string url = req.url;
  // The client may be replaced meanwhile: the exchange keeps it alive.
  http::performAsync(std::move(req), [self = shared_from_this(), url, done = std::move(done)](
                                         http::Outcome outcome) {
    done(self->checkOutcome(url, std::move(outcome)));
  });
}

}  // namespace tolvane
