#include <map>

#include "agent/status/status.h"
#include "agent/websocket/ws_client.h"
#include "agent/websocket/request_pool.h"
#include "platform/core/log.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace tolvane {

void WSClient::handleRequest(WSMessage msg) {
  const std::string requestID = msg.RequestID;
  TLOG("Received request proxy: %s", requestID);
  auto answerFailure = [this, &requestID](const std::string& text) {
    auto sent = sendTypedResponse("request_response", requestID, false, std::nullopt, text);
    status::RequestDone(requestID, "", "", status::Outcome::Rejected, 0, text, {},
                        sent.has_value());
  };

  auto payload = readRequestPayload(msg);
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
  if (req.Body && !req.Body->isNull()) {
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

  auto self = shared_from_this();
  http::performAsync(std::move(out), [self, requestID, method, target = req.URL,
                                      debug](http::Outcome outcome) {
    // The engine's thread must not wait on the connection: answer from the pool.
    self->requests->post([self, requestID, method, target, debug, outcome = std::move(outcome)] {
      self->finishRequest(requestID, method, target, debug, outcome);
    });
  });
}

void WSClient::finishRequest(const std::string& requestID, const std::string& method,
                             const std::string& target, bool debug,
                             const http::Outcome& outcome) {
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
        text = Sprintf("request failed: %v", f.message);
        break;
      case http::FailureKind::ReadBody:
        errorCount.fetch_add(1);
        text = Sprintf("failed to read response: %v", f.message);
        break;
    }
    auto sent = sendTypedResponse("request_response", requestID, false, std::nullopt, text);
    status::RequestDone(requestID, method, target,
                        f.kind == http::FailureKind::CreateRequest ? status::Outcome::Rejected
                                                                   : status::Outcome::Failed,
                        0, text, f.elapsed, sent.has_value());
    return;
  }

  const http::Response& resp = *outcome;
  if (debug)
    TLOG("[POS-DEBUG] <<< PROXY %s %s %d (%s)\n%s", method, target, resp.status, resp.elapsed,
         resp.body);

  RequestResponsePayload answer;
  answer.Status = resp.status;
  // A JSON answer is passed on as its value; anything else (an empty body,
  // HTML, plain text) as one string.
  if (auto value = json::parse(resp.body))
    answer.Body = std::move(*value);
  else
    answer.Body = json::Value(resp.body);
  for (const auto& [name, value] : resp.headers) answer.Headers.try_emplace(name, value);

  TLOG("Request proxy completed: %s %s \xE2\x86\x92 %d", method, target, resp.status);
  auto sent =
      sendTypedResponse("request_response", requestID, true, MessagePayload(std::move(answer)), "");
  status::RequestDone(requestID, method, target, status::Outcome::Answered, resp.status, "",
                      resp.elapsed, sent.has_value());
}

}  // namespace tolvane
