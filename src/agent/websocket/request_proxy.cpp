#include <algorithm>
#include <map>
#include <new>
#include <string_view>
#include <vector>

#include "agent/status/status.h"
#include "agent/websocket/ws_client.h"
#include "platform/core/log.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace tolvane {

namespace {

bool nameBefore(const http::Headers::value_type& a, const http::Headers::value_type& b) {
  return a.first < b.first;
}

// Sorts by name, keeping the order of a name's values. A handful of headers
// is sorted in place; more go by an order of their positions.
void sortByName(http::Headers& h) {
  if (h.size() > 32) {
    std::vector<std::size_t> order(h.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&h](std::size_t a, std::size_t b) {
      int c = h[a].first.compare(h[b].first);
      return c < 0 || (c == 0 && a < b);
    });
    http::Headers sorted;
    sorted.reserve(h.size());
    for (std::size_t i : order) sorted.push_back(std::move(h[i]));
    h = std::move(sorted);
    return;
  }
  for (std::size_t i = 1; i < h.size(); ++i) {
    if (!nameBefore(h[i], h[i - 1])) continue;
    auto moving = std::move(h[i]);
    std::size_t j = i;
    for (; j > 0 && nameBefore(moving, h[j - 1]); --j) h[j] = std::move(h[j - 1]);
    h[j] = std::move(moving);
  }
}

// The request's headers as the terminal gets them: canonical names in the
// order of the names, a later entry replacing an earlier one of the same
// name, and the payload's content type unless a header gives one.
http::Headers requestHeaders(std::map<std::string, std::string>& given,
                             const std::string& contentType) {
  http::Headers out;
  out.reserve(given.size() + 1);
  for (auto& [name, value] : given)
    out.emplace_back(http::canonicalHeaderKey(name), std::move(value));
  // Names that were canonical already arrive sorted and once each.
  auto repeat = std::adjacent_find(out.begin(), out.end(),
                                   [](const auto& a, const auto& b) { return !nameBefore(a, b); });
  if (repeat != out.end()) {
    sortByName(out);
    // Of each run of one name the last stays.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i + 1 < out.size() && out[i + 1].first == out[i].first) continue;
      if (kept != i) out[kept] = std::move(out[i]);
      ++kept;
    }
    out.resize(kept);
  }
  if (!contentType.empty()) {
    auto at = std::lower_bound(out.begin(), out.end(), std::string_view("Content-Type"),
                               [](const auto& h, std::string_view n) { return h.first < n; });
    if (at == out.end() || at->first != "Content-Type") out.emplace(at, "Content-Type", contentType);
  }
  return out;
}

// Leaves the first value of each name, sorted by name.
void keepFirstOfEachName(http::Headers& h) {
  sortByName(h);
  h.erase(std::unique(h.begin(), h.end(),
                      [](const auto& a, const auto& b) { return a.first == b.first; }),
          h.end());
}

}  // namespace

// Runs on the event loop, as does everything it starts: the exchange with
// the terminal, the encoding of the answer and its delivery.
void WSClient::handleRequest(WSMessage&& msg) {
  const std::string requestID = std::move(msg.RequestID);
  TLOG("Received request proxy: %s", requestID);
  requestStarted();
  auto answerFailure = [this, &requestID](const std::string& text) {
    failRequest(requestID, text);
  };

  auto payload = takeRequestPayload(msg);
  if (!payload) {
    answerFailure(payload.error().fault == PayloadFault::Write ? "invalid payload"
                                                                       : "invalid payload format");
    return;
  }
  RequestPayload& req = *payload;
  if (req.URL.empty()) {
    answerFailure("url is required");
    return;
  }
  std::string method = req.Method.empty() ? "GET" : req.Method;
  bool debug = getPOSClient()->debugPOS();

  std::optional<std::string> body;
  if (req.BodyText) {
    body = std::move(req.BodyText);
  } else if (req.Body && !req.Body->isNull()) {
    auto text = json::write(*req.Body);
    if (!text) {
      answerFailure(Sprintf("failed to marshal body: %v", text.error()));
      return;
    }
    body = std::move(*text);
  }
  if (debug) {
    if (body && !body->empty())
      TLOG("[POS-DEBUG] >>> PROXY %s %s\n%s", method, req.URL, *body);
    else
      TLOG("[POS-DEBUG] >>> PROXY %s %s", method, req.URL);
  }

  http::Request out;
  out.method = method;
  out.url = req.URL;
  out.headers = requestHeaders(req.Headers, req.ContentType);
  out.body = std::move(body);
  out.timeout = posTimeout;
  out.maxBodyBytes = kMaxTerminalAnswerBytes;

  const std::uint64_t exchange = ++lastExchange;
  atTerminal.emplace(exchange, requestID);
  // The strings are moved on to the answer: the callback runs once.
  http::performAsync(std::move(out), [self = shared_from_this(), exchange, requestID,
                                      method = std::move(method), target = std::move(req.URL),
                                      debug](http::Outcome outcome) mutable {
    // A stop may have answered it already (CutOffRequests).
    if (self->atTerminal.erase(exchange) == 0) {
      TLOG("Terminal answered request %s after the stop had cancelled it: answer dropped",
           requestID);
      return;
    }
    self->finishRequest(std::move(requestID), std::move(method), std::move(target), debug,
                        std::move(outcome));
  });
}

void WSClient::failRequest(const std::string& requestID, const std::string& text,
                           const std::string& method, const std::string& target, bool exchanged,
                           Duration elapsed) {
  WSMessage msg;
  msg.Type = "request_response";
  msg.RequestID = requestID;
  msg.Success = false;
  msg.Error = text;
  deliverEnvelope(std::move(msg), [self = shared_from_this(), requestID, text, method, target,
                                   exchanged, elapsed](Status sent) {
    status::RequestDone(requestID, method, target,
                        exchanged ? status::Outcome::Failed : status::Outcome::Rejected, 0, text,
                        elapsed, sent.has_value());
    self->requestFinished();
  });
}

void WSClient::finishRequest(std::string requestID, std::string method, std::string target,
                             bool debug, http::Outcome outcome) {
  if (!outcome) {
    const http::Failure& f = outcome.error();
    std::string text;
    switch (f.kind) {
      case http::FailureKind::CreateRequest:
        text = Sprintf("failed to create request: %v", f.message);
        break;
      case http::FailureKind::Exchange:
        if (debug)
          TLOG("[POS-DEBUG] <<< PROXY %s %s ERROR (%s): %v", method, target, f.elapsed, f.message);
        errorCount.fetch_add(1);
        status::ErrorCounted();
        text = Sprintf("request failed: %v", f.message);
        break;
      case http::FailureKind::ReadBody:
        errorCount.fetch_add(1);
        status::ErrorCounted();
        text = Sprintf("failed to read response: %v", f.message);
        break;
    }
    failRequest(requestID, text, method, target, f.kind != http::FailureKind::CreateRequest,
                f.elapsed);
    return;
  }

  http::Response& resp = *outcome;
  if (debug)
    TLOG("[POS-DEBUG] <<< PROXY %s %s %d (%s)\n%s", method, target, resp.status, resp.elapsed,
         resp.body);

  // The first value of each name. A JSON answer is passed on as its value;
  // anything else (an empty body, HTML, plain text) as one string.
  keepFirstOfEachName(resp.headers);
  std::string text = takeBuffer();
  try {
    appendAnswer(text, requestID, resp.status, SortedHeaders(resp.headers), resp.body);
  } catch (const std::bad_alloc&) {
    // No room for the answer's text: the portal hears that it failed.
    Duration elapsed = resp.elapsed;
    outcome = http::Outcome();
    errorCount.fetch_add(1);
    status::ErrorCounted();
    failRequest(requestID, "failed to read response: out of memory", method, target, true, elapsed);
    return;
  }
  int httpStatus = resp.status;
  Duration elapsed = resp.elapsed;
  outcome = http::Outcome();  // the terminal's bytes are no longer needed

  TLOG("Request proxy completed: %s %s \xE2\x86\x92 %d", method, target, httpStatus);
  Answer answer{requestID, std::move(text), std::nullopt};
  deliver(std::move(answer),
          [self = shared_from_this(), requestID = std::move(requestID), method = std::move(method),
           target = std::move(target), httpStatus, elapsed](Status sent) {
            status::RequestDone(requestID, method, target, status::Outcome::Answered, httpStatus,
                                "", elapsed, sent.has_value());
            self->requestFinished();
          });
}

}  // namespace tolvane

namespace tolvane {

// Answer buffers are kept for reuse, so large answers do not map and unmap
// memory each time; only a few, and none that grew very large.
std::string WSClient::takeBuffer() {
  if (spareBuffers.empty()) return std::string();
  std::string b = std::move(spareBuffers.back());
  spareBuffers.pop_back();
  b.clear();
  return b;
}

void WSClient::giveBuffer(std::string b) {
  constexpr std::size_t kKeep = 4;
  constexpr std::size_t kLargest = 4 * 1024 * 1024;
  if (spareBuffers.size() < kKeep && b.capacity() <= kLargest) spareBuffers.push_back(std::move(b));
}

}  // namespace tolvane
