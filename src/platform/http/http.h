#pragma once
// The agent's HTTP client.
//
// One process-wide engine drives every exchange through libcurl's multi
// interface on the agent's event loop (platform/eventloop). Any number of
// requests can be in flight without a thread each, and idle keep-alive
// connections are pooled and reused by later requests to the same host; at
// most 256 connections are open at once, further transfers wait for one.
// A pooled connection on which anything arrives while it is idle (a late
// answer, a close) is ended, never handed to the next request. Every
// request may go on a reused connection, but only a request that may be
// repeated (GET, HEAD, OPTIONS, TRACE, or one with an Idempotency-Key
// header) is sent again on a new one when a reused connection closes
// before answering. Any other is sent at most once: when its connection,
// fresh or reused, closes before a byte of an answer, the exchange fails
// with an Exchange failure whose whole message is "connection closed
// before an answer (request may have reached the terminal)". Proxy
// settings of the environment (http_proxy, https_proxy, ALL_PROXY,
// NO_PROXY) are never read: a request goes through a proxy only when it
// names one itself. No compressed answer is asked for.
//
// Thread safety: performAsync may be called from any thread; perform from any
// thread but the event loop's (see perform).

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/duration.h"
#include "platform/proxyurl/proxy_url.h"

namespace tolvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  // Sent exactly as given ("get" stays "get"); must be an HTTP token. Empty
  // means GET.
  std::string method = "GET";
  std::string url;
  // Names go out in canonical form. Host, Content-Length, Transfer-Encoding
  // and Trailer are set by the client and ignored here. A caller's Accept,
  // User-Agent or Content-Type replaces the client's own.
  Headers headers;
  // When present it is sent with its length, whatever the method (GET
  // included); an empty body sends "Content-Length: 0". When absent the
  // request carries neither a body nor a Content-Length.
  std::optional<std::string> body;
  // The overall limit: connecting, sending, every redirect and reading the
  // whole final body. Zero or less: no limit.
  Duration timeout{0};
  // Limit on each connection set-up; zero or less: libcurl's default.
  Duration connectTimeout{0};
  // TCP keep-alive probes on the connection (30 s idle, then every 10 s), for
  // long-lived calls to the portal.
  bool tcpKeepAlive = false;
  // An HTTP proxy to reach the server through, or none (a direct
  // connection). Through a proxy every connection, http and https alike, is
  // a CONNECT tunnel (user and password as Proxy-Authorization: Basic), so
  // TLS runs end to end and the certificate is checked against the URL's
  // host. A proxy that cannot be reached or refuses the tunnel gives an
  // Exchange failure naming it ("proxy http://u:***@h:p unreachable: ...",
  // "proxy ... refused CONNECT to h:443: HTTP 407 ..."); the password
  // appears in no message.
  std::optional<ProxyURL> proxy;
  // The largest final body accepted; a longer one ends the exchange with a
  // ReadBody failure. Zero: no limit.
  size_t maxBodyBytes = 0;
};

struct Response {
  int status = 0;
  // Of the final answer, in the order received, names in canonical form;
  // repeated names are kept.
  Headers headers;
  std::string body;
  // From just before the first request was sent until the final answer's
  // status line and headers had arrived (body reading excluded).
  Duration elapsed{0};
};

enum class FailureKind {
  // The method is not a token or the URL does not parse; nothing was sent.
  CreateRequest,
  // No final answer: connection failure, time limit, too many redirects, a
  // relative URL or one with an unsupported scheme, a bad header; also a
  // connection that closed before the end of the answer's headers.
  Exchange,
  // The final answer's headers arrived but reading its body failed; also
  // when memory ran out for the answer ("out of memory"), headers or body.
  ReadBody,
};

struct Failure {
  FailureKind kind = FailureKind::Exchange;
  std::string message;
  // Until the failure was seen (for ReadBody: until the headers arrived).
  Duration elapsed{0};
  // ReadBody only: status, headers and the part of the body read before the
  // failure.
  std::optional<Response> partial;
};

using Outcome = std::expected<Response, Failure>;

// Redirects: at most ten are followed and the last answer counts; an
// eleventh is an Exchange failure. A 301, 302 or 303 answer to any method
// but GET or HEAD is followed with a GET without body or Content-Type; 307
// and 308 repeat the method and body. Authorization and Cookie headers are
// dropped when a redirect leads to another host.
//
// Blocks until the exchange ends. Must not be called on the event loop, a
// performAsync callback included (it would wait on itself; it fails at once).
Outcome perform(const Request& request);

// Starts the exchange and returns at once. done runs exactly once, on the
// event loop, also for requests that fail before anything is sent: it must
// not block.
void performAsync(Request request, std::function<void(Outcome)> done);

// Why the request cannot be formed (the CreateRequest failure perform would
// give), or nothing when it can. For callers that log before sending.
std::optional<std::string> createRequestError(const Request& request);

// Tests only: from now on, the callback that reads an answer's headers (where
// a Content-Length makes room for the body) or its body fails to allocate
// memory in every exchange; None ends that. Such an exchange ends with a
// ReadBody failure whose message is "out of memory".
enum class AllocationFaultForTest { None, Header, Body };
void SetAllocationFaultForTest(AllocationFaultForTest where);

// "content-type" -> "Content-Type", "x-agent-id" -> "X-Agent-Id": the first
// letter and each letter after '-' upper case, the rest lower case. A name
// holding a space or other byte that is not a token character is returned
// unchanged.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace tolvane::http
