#include <map>
#include <new>

#include "agent/status/status.h"
#include "agent/websocket/ws_client.h"
#include "platform/core/log.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace tolvane {

// Runs on the event loop, as does everything it starts: the exchange with
// the terminal, the encoding of the answer and its delivery.
void WSClient::handleRequest(WSMessage msg) {
  const std::string requestID = msg.RequestID;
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

  // Later entries replace earlier ones of the same canonical name.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : req.Headers) headers[http::canonicalHeaderKey(name)] = value;
  if (!req.ContentType.empty() && !headers.contains("Content-Type"))
    headers["Content-Type"] = req.ContentType;

  http::Request out;
  out.method = method;
  out.url = req.URL;
  out.headers.assign(headers.begin(), headers.end());
  out.body = std::move(body);
  out.timeout = posTimeout;
  out.maxBodyBytes = kMaxTerminalAnswerBytes;

  const std::uint64_t exchange = ++lastExchange;
  atTerminal.emplace(exchange, requestID);
  http::performAsync(std::move(out), [self = shared_from_this(), exchange, requestID, method,
                                      target = req.URL, debug](http::Outcome outcome) {
    // A stop may have answered it already (CutOffRequests).
    if (self->atTerminal.erase(exchange) == 0) {
      TLOG("Terminal answered request %s after the stop had cancelled it: answer dropped",
           requestID);
      return;
    }
    self->finishRequest(requestID, method, target, debug, std::move(outcome));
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

void WSClient::finishRequest(const std::string& requestID, const std::string& method,
                             const std::string& target, bool debug, http::Outcome outcome) {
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
  std::map<std::string, std::string> headers;
  for (auto& [name, value] : resp.headers) headers.try_emplace(std::move(name), std::move(value));
  std::string text = takeBuffer();
  try {
    appendAnswer(text, requestID, resp.status, headers, resp.body);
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
  deliver(Answer{requestID, std::move(text), std::nullopt},
          [self = shared_from_this(), requestID, method, target, httpStatus,
           elapsed](Status sent) {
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
