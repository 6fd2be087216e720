#include "platform/http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <vector>

#include "platform/core/ascii.h"
#include "platform/eventloop/event_loop.h"
#include "platform/http/curl_multi_loop.h"
#include "platform/url/url.h"

namespace tolvane::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr char kUserAgent[] = "Tolvane-Agent/1.0";
constexpr long kKeepAliveIdleSeconds = 30;
// The most a Content-Length may make us reserve up front when the request
// sets no body limit.
constexpr size_t kMaxReserveBytes = 64 * 1024 * 1024;
constexpr long kKeepAliveIntervalSeconds = 10;

// A byte table of the ASCII letters and digits and the given marks.
constexpr std::array<bool, 256> alphanumericsAnd(std::string_view marks) {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  for (char c : marks) t[static_cast<unsigned char>(c)] = true;
  return t;
}

// The bytes a token may hold.
constexpr auto kTokenChars = alphanumericsAnd("!#$%&'*+-.^_`|~");

bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

// CR, LF, NUL and the other control bytes (tab excepted) must never reach the
// wire inside a header value: they would let a caller's value split the
// request.
bool isValidHeaderValue(std::string_view v) {
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}


std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = asciiLower(c);
  return out;
}

// Without the blanks, tabs and line ends around it.
std::string_view trimOWS(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Double-quoted, with bytes that would break a log line escaped.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::chrono::milliseconds ceilMillis(Duration d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

struct UrlProblem {
  FailureKind kind;
  std::string message;
};

// Sorts a URL into: does not parse (CreateRequest), parses but cannot be
// fetched (relative, other scheme, no host: Exchange), or usable.
std::optional<UrlProblem> checkURL(const std::string& url) {
  auto parseError = [&](std::string_view why) {
    return UrlProblem{FailureKind::CreateRequest, "parse " + quote(url) + ": " + std::string(why)};
  };
  for (size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7f) return parseError("invalid character in URL");
    if (c == '%') {
      if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(url[i + 2])))
        return parseError("invalid URL escape " + quote(url.substr(i, 3)));
    }
  }
  auto u = url::ReadLoose(url);
  if (!u) {
    // Named as Go's url.Parse names them: a ':' first, a first segment
    // before a ':' that is no scheme, or anything else.
    const size_t end = url.find_first_of(":/?#");
    if (end == 0 && url[0] == ':') return parseError("missing protocol scheme");
    if (end != std::string::npos && url[end] == ':' && !url::Read(url.substr(0, end + 1)))
      return parseError("first path segment in URL cannot contain colon");
    return parseError("invalid URL");
  }
  const std::string scheme = u->lowerScheme();
  if (scheme != "http" && scheme != "https")
    return UrlProblem{FailureKind::Exchange, "unsupported protocol scheme " + quote(scheme)};
  // libcurl reads "http:///x" or "http:x" as naming the host "x" and would
  // look it up; such a URL names no host at all.
  if (!u->hasAuthority || u->host.empty())
    return UrlProblem{FailureKind::Exchange, "no Host in request URL"};
  if (u->hostKind == url::HostKind::Other) return parseError("invalid IPv6 address");
  // A name holds letters, digits, "-._~" and, for international names,
  // bytes past ASCII, which libcurl converts; no escapes, no sub-delimiters.
  if (u->hostKind == url::HostKind::Name) {
    for (char ch : u->host) {
      const auto b = static_cast<unsigned char>(ch);
      if (!std::isalnum(b) && b < 0x80 && ch != '-' && ch != '.' && ch != '_' && ch != '~')
        return parseError("invalid character " + quote(std::string(1, ch)) + " in host name");
    }
  }
  if (!u->port.empty() && !u->portNumber())
    return parseError("invalid port " + quote(":" + u->port) + " after host");

  return std::nullopt;
}

std::string hostOf(const std::string& text) {
  auto u = url::ReadLoose(text);
  return u ? toLower(u->host) : std::string();
}

// Credentials follow a redirect only to the same host or one of its
// subdomains, so a terminal cannot forward a token to a third party.
bool sameOrSubdomain(const std::string& from, const std::string& to) {
  if (from == to) return true;
  return to.size() > from.size() && to.ends_with(from) && to[to.size() - from.size() - 1] == '.';
}

bool isSensitiveHeader(std::string_view canonicalName) {
  return canonicalName == "Authorization" || canonicalName == "Www-Authenticate" ||
         canonicalName == "Cookie" || canonicalName == "Cookie2";
}

// Headers that describe the message framing or the target; the client
// decides them itself.
bool isClientOwnedHeader(std::string_view canonicalName) {
  return canonicalName == "Host" || canonicalName == "Content-Length" ||
         canonicalName == "Transfer-Encoding" || canonicalName == "Trailer";
}

// `Get "http://host/path": cause`, the operation named like an HTTP verb.
std::string describe(const std::string& method, const std::string& url, std::string_view cause) {
  std::string op = method.empty() ? "Get" : method;
  for (size_t i = 1; i < op.size(); ++i)
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op + " " + quote(url) + ": " + std::string(cause);
}

// Easy handles of finished transfers, kept for the next ones: resetting a
// handle's options costs less than tearing it down and setting up a new one
// (its buffers included). Used on the event loop only, where every transfer
// that holds a handle lives and ends.
class EasyHandles {
 public:
  static CURL* take() {
    auto& spare = handles();
    if (spare.empty()) return curl_easy_init();
    CURL* e = spare.back();
    spare.pop_back();
    curl_easy_reset(e);
    return e;
  }
  static void give(CURL* e) {
    auto& spare = handles();
    if (spare.size() < kKeep) {
      spare.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
  }

 private:
  // About as many as requests usually in flight at once.
  static constexpr size_t kKeep = 16;
  static std::vector<CURL*>& handles() {
    static auto* spare = new std::vector<CURL*>();
    return *spare;
  }
};


struct Transfer {
  // The original request: the method, url, headers and body of the first hop.
  Request original;
  // What the current hop sends; redirects change it.
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  std::function<void(Outcome)> done;
  std::optional<UrlProblem> early;

  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Clock::time_point start;
  std::optional<Clock::time_point> deadline;
  int redirects = 0;

  // The current hop's answer. Every status line restarts the header block,
  // so informational answers (100 Continue) leave nothing behind.
  int status = 0;
  bool headersComplete = false;
  Clock::time_point headersAt;
  Headers responseHeaders;
  std::string responseBody;
  bool bodyTooLarge = false;
  // A callback could not get memory for what arrived.
  bool outOfMemory = false;
  // The answer's Content-Length values: the first, and whether another
  // differed from it.
  std::optional<size_t> contentLength;
  bool lengthsDiffer = false;
  bool transferCoded = false;
  // Why the answer's framing was refused, when it was.
  std::optional<std::string> framingFault;
  // For a hop whose request must not be sent twice: what its attempts did.
  CurlMultiLoop::SendOnce sendOnce;


  ~Transfer() {
    if (headerList != nullptr) curl_slist_free_all(headerList);
    if (easy != nullptr) EasyHandles::give(easy);
  }

  void resetHop() {
    status = 0;
    headersComplete = false;
    responseHeaders.clear();
    responseBody.clear();
    bodyTooLarge = false;
    outOfMemory = false;
    contentLength.reset();
    lengthsDiffer = false;
    transferCoded = false;
    framingFault.reset();
    errorBuffer[0] = '\0';
  }

  Duration sinceStart() const { return Clock::now() - start; }
};

std::atomic<AllocationFaultForTest> allocationFault{AllocationFaultForTest::None};

void injectAllocationFault(AllocationFaultForTest where) {
  if (allocationFault.load(std::memory_order_relaxed) == where) throw std::bad_alloc();
}

size_t readHeader(Transfer* t, char* data, size_t n);
size_t readBody(Transfer* t, char* data, size_t n);

// libcurl's callbacks: nothing may be thrown through libcurl's C frames. When
// memory runs out the transfer is failed instead (a return value other than
// the byte count ends it), and the failure says why.
size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  try {
    return readHeader(t, data, size * count);
  } catch (const std::bad_alloc&) {
    t->outOfMemory = true;
    return 0;
  }
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  try {
    return readBody(t, data, size * count);
  } catch (const std::bad_alloc&) {
    t->outOfMemory = true;
    return 0;
  }
}

size_t readHeader(Transfer* t, char* data, size_t n) {
  std::string_view line(data, n);
  // libcurl takes "http/1.1 200" for a status line too.
  if (line.size() >= 5 && equalsIgnoringCase(line.substr(0, 5), "HTTP/")) {
    t->resetHop();
    auto sp = line.find(' ');
    int code = 0;
    if (sp != std::string_view::npos) {
      // Three digits at most, as libcurl reads them (and no overflow).
      for (size_t i = sp + 1, k = 0;
           k < 3 && i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i, ++k)
        code = code * 10 + (line[i] - '0');
    }
    // Without a code libcurl reads the answer as a 200.
    t->status = code == 0 ? 200 : code;
    return n;
  }
  if (t->headersComplete) return n;  // trailers of a chunked body
  if (trimOWS(line).empty()) {
    // Two lengths leave it open where the answer ends and what follows it
    // on the connection: such an answer is refused, and its connection
    // closed, as HTTP/1.1 requires. A transfer coding frames the body on
    // its own, whatever the lengths say.
    if (t->lengthsDiffer && !t->transferCoded) {
      t->framingFault = "two different Content-Length values in the answer";
      return 0;
    }
    if (t->status >= 200) {
      t->headersComplete = true;
      t->headersAt = Clock::now();
    }
    return n;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t->responseHeaders.empty()) {
    auto& value = t->responseHeaders.back().second;
    value += ' ';
    value += trimOWS(line);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = canonicalHeaderKey(trimOWS(line.substr(0, colon)));
  std::string_view value = trimOWS(line.substr(colon + 1));
  if (name == "Transfer-Encoding") t->transferCoded = true;
  if (name == "Content-Length") {
    // One length, or a list of them ("2, 2"): the same length given twice
    // is no conflict. What is not a number libcurl refuses on its own.
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view item = trimOWS(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      size_t length = 0;
      auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), length);
      if (ec != std::errc() || end != item.data() + item.size()) continue;
      if (t->contentLength && *t->contentLength != length) t->lengthsDiffer = true;
      if (t->contentLength) continue;
      t->contentLength = length;
      // Room for the whole body at once instead of growing it step by step.
      size_t cap = t->original.maxBodyBytes > 0 ? t->original.maxBodyBytes : kMaxReserveBytes;
      injectAllocationFault(AllocationFaultForTest::Header);
      t->responseBody.reserve(std::min(length, cap));
    }
  }
  t->responseHeaders.emplace_back(std::move(name), std::string(value));
  return n;
}

size_t readBody(Transfer* t, char* data, size_t n) {
  size_t limit = t->original.maxBodyBytes;
  if (limit > 0 && n > limit - std::min(limit, t->responseBody.size())) {
    t->bodyTooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  injectAllocationFault(AllocationFaultForTest::Body);
  t->responseBody.append(data, n);
  return n;
}

// libcurl's wording of a failure: its text for the code, then the detail in
// parentheses ("Timeout was reached (Operation timed out after ...)").
std::string curlStyle(CURLcode code, std::string_view detail) {
  std::string text = curl_easy_strerror(code);
  if (detail.empty()) return text;
  return text + " (" + std::string(detail) + ")";
}

// The whole failure text when a request that may not be repeated lost its
// connection before an answer came.
constexpr char kClosedBeforeAnswer[] =
    "connection closed before an answer (request may have reached the terminal)";

// Requests that may be sent twice without harm: those of the safe methods
// (RFC 9110, 9.2.1), and any that carries an idempotency key by which the
// server can tell a repeat. PUT and DELETE are idempotent by definition, but
// a terminal's handling of them need not be. Method names are
// case-sensitive: "get" is not GET.
bool repeatable(const Transfer& t) {
  const std::string& m = t.method;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE") return true;
  return std::any_of(t.headers.begin(), t.headers.end(),
                     [](const auto& h) { return h.first == "Idempotency-Key"; });
}

std::string curlMessage(CURLcode rc, const char* errorBuffer) {
  std::string text = curl_easy_strerror(rc);
  std::string detail = errorBuffer != nullptr ? errorBuffer : "";
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  if (detail.empty() || detail == text) return text;
  if (detail.find(text) != std::string::npos) return detail;
  return text + " (" + detail + ")";
}

// Runs every exchange as one or more hops (a redirect starts the next),
// each a transfer on the process's one curl multi handle (see
// curl_multi_loop.h). Everything here runs on the loop thread, so no lock
// is needed and completions run there too.
class Engine {
 public:
  static Engine& instance() {
    // Never destroyed: transfers may still be in flight while the process
    // ends; the loop thread is stopped at exit before OpenSSL's clean-up.
    static Engine* engine = new Engine();
    return *engine;
  }

  void submit(std::unique_ptr<Transfer> t) {
    // Always through the queue, so a completion that starts a new exchange
    // never re-enters curl from inside its own callbacks.
    loop::post([this, raw = t.release()] { begin(std::unique_ptr<Transfer>(raw)); });
  }

 private:
  Engine() : curl(CurlMultiLoop::instance(&Engine::onEnded)) {}

  static void onEnded(CURL* easy, CURLcode rc) {
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    instance().finishHop(std::unique_ptr<Transfer>(t), rc);
  }

  void begin(std::unique_ptr<Transfer> t) {
    t->start = Clock::now();
    if (t->early) {
      auto kind = t->early->kind;
      auto message = t->early->kind == FailureKind::Exchange
                         ? describe(t->method, t->url, t->early->message)
                         : t->early->message;
      fail(std::move(t), kind, std::move(message));
      return;
    }
    if (t->original.timeout > Duration::zero()) t->deadline = t->start + t->original.timeout;
    startHop(std::move(t));
  }

  void fail(std::unique_ptr<Transfer> t, FailureKind kind, std::string message,
            std::optional<Response> partial = std::nullopt) {
    Duration elapsed = partial ? partial->elapsed : t->sinceStart();
    auto done = std::move(t->done);
    t.reset();
    done(std::unexpected(Failure{kind, std::move(message), elapsed, std::move(partial)}));
  }

  void startHop(std::unique_ptr<Transfer> t) {
    Duration remaining{0};
    if (t->deadline) {
      remaining = *t->deadline - Clock::now();
      if (remaining <= Duration::zero()) {
        auto message = describe(t->method, t->url,
                                "Timeout was reached (overall time limit of " +
                                    formatDuration(t->original.timeout) + " exceeded)");
        fail(std::move(t), FailureKind::Exchange, std::move(message));
        return;
      }
    }
    if (t->easy == nullptr) {
      t->easy = EasyHandles::take();
      if (t->easy == nullptr) {
        fail(std::move(t), FailureKind::Exchange, "curl_easy_init failed");
        return;
      }
    } else {
      curl_easy_reset(t->easy);
    }
    if (t->headerList != nullptr) {
      curl_slist_free_all(t->headerList);
      t->headerList = nullptr;
    }
    t->resetHop();

    CURL* e = t->easy;
    Transfer* raw = t.get();
    curl_easy_setopt(e, CURLOPT_PRIVATE, raw);
    // libcurl sends a request again on another connection when a reused one
    // closes before any byte of an answer; a request that may not be
    // repeated goes on pooled connections all the same, and that second
    // sending is refused (see CurlMultiLoop::SendOnce).
    t->sendOnce = {};
    curl.adopt(e, repeatable(*t) ? nullptr : &t->sendOnce);
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (t->original.proxy) {
      const ProxyURL& proxy = *t->original.proxy;
      // libcurl copies the strings it is given.
      curl_easy_setopt(e, CURLOPT_PROXY, ("http://" + proxy.hostPort()).c_str());
      curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
      curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
      // The proxy's answer to CONNECT is not the server's: keep it away from
      // the header callback.
      curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      if (proxy.hasCredentials()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy.user().c_str());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy.password().c_str());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
      }
    } else {
      // An empty proxy turns libcurl's reading of http_proxy and the like
      // off; "*" exempts every host from any proxy left over.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // The path goes out as the caller wrote it ("//api/status" stays so).
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, raw);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, raw);
    if (t->deadline)
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ceilMillis(remaining).count()));
    if (t->original.connectTimeout > Duration::zero())
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(ceilMillis(t->original.connectTimeout).count()));
    if (t->original.tcpKeepAlive) {
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
    }

    const std::string& method = t->method;
    if (t->body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body->data());
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool callerContentType = false;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : t->headers) {
      if (name == "Content-Type") callerContentType = true;
      // "Name;" is libcurl's spelling of a header with an empty value;
      // "Name:" would remove the header instead.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    // libcurl would add "Expect: 100-continue" to larger bodies and a form
    // Content-Type to every body; the request carries only what the caller set.
    list = curl_slist_append(list, "Expect:");
    if (!callerContentType) list = curl_slist_append(list, "Content-Type:");
    t->headerList = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    if (CURLMcode rc = curl.add(e, t->deadline); rc != CURLM_OK) {
      fail(std::move(t), FailureKind::Exchange, curl_multi_strerror(rc));
      return;
    }
    t.release();  // owned by the multi handle until the hop is done
  }

  void finishHop(std::unique_ptr<Transfer> t, CURLcode rc) {
    char* location = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
    if (closedBeforeAnswer(*t, rc)) {
      fail(std::move(t), FailureKind::Exchange, kClosedBeforeAnswer);
      return;
    }
    std::optional<std::string> cause;
    if (t->framingFault) {
      cause = curlStyle(CURLE_WEIRD_SERVER_REPLY, *t->framingFault);
    } else if (rc != CURLE_OK) {
      cause = t->bodyTooLarge ? std::string() : failureCause(*t, rc);
    } else if (!t->headersComplete) {
      // libcurl takes a connection closed in the middle of the headers for
      // the end of a whole answer without a body; it is not one.
      cause = curlStyle(CURLE_RECV_ERROR,
                        "the connection closed before the answer's headers were complete");
    }
    endHop(std::move(t),
           location != nullptr ? std::optional<std::string>(location) : std::nullopt,
           std::move(cause));
  }

  // The end of a hop: location is where a redirect leads (resolved against
  // the hop's URL), cause the failure's text if it failed.
  void endHop(std::unique_ptr<Transfer> t, std::optional<std::string> location,
              std::optional<std::string> cause) {
    if (t->outOfMemory) {
      // What was read is given back at once; the caller gets status and
      // headers as far as they came.
      std::string().swap(t->responseBody);
      Response partial = takeResponse(*t);
      fail(std::move(t), FailureKind::ReadBody, "out of memory", std::move(partial));
      return;
    }
    bool isRedirect = t->headersComplete && location &&
                      (t->status == 301 || t->status == 302 || t->status == 303 ||
                       t->status == 307 || t->status == 308);
    if (isRedirect) {
      // A failure while reading a redirect's body does not matter: the body
      // is dropped anyway.
      follow(std::move(t), std::move(*location));
      return;
    }
    if (cause) {
      auto message =
          t->bodyTooLarge
              ? describe(t->method, t->url,
                         "response body larger than the limit of " +
                             std::to_string(t->original.maxBodyBytes) + " bytes")
              : describe(t->method, t->url, *cause);
      if (t->headersComplete) {
        Response partial = takeResponse(*t);
        fail(std::move(t), FailureKind::ReadBody, std::move(message), std::move(partial));
      } else {
        fail(std::move(t), FailureKind::Exchange, std::move(message));
      }
      return;
    }
    Response response = takeResponse(*t);
    auto done = std::move(t->done);
    t.reset();
    done(std::move(response));
  }

  // A request that may not be repeated went out (in part or whole) and the
  // connection ended before a byte of an answer: the terminal may have acted
  // on it, and it is not sent again. On a reused connection libcurl would
  // send it again, and that attempt was refused; on a fresh one libcurl
  // itself ends the transfer.
  static bool closedBeforeAnswer(Transfer& t, CURLcode rc) {
    if (t.sendOnce.refused && rc == CURLE_ABORTED_BY_CALLBACK) return true;
    if (repeatable(t) || t.status != 0) return false;
    if (rc != CURLE_GOT_NOTHING && rc != CURLE_RECV_ERROR && rc != CURLE_SEND_ERROR) return false;
    // Past connecting (and any proxy tunnel): the request was being sent.
    curl_off_t pretransferUs = 0;
    curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs);
    return pretransferUs > 0;
  }

  // curl's text for a failed hop; through a proxy, one that names the proxy
  // and says whether it could not be reached or refused the tunnel.
  static std::string failureCause(Transfer& t, CURLcode rc) {
    std::string cause = curlMessage(rc, t.errorBuffer);
    if (!t.original.proxy) return cause;
    const ProxyURL& proxy = *t.original.proxy;
    long connectCode = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode != 0 && (connectCode < 200 || connectCode > 299)) {
      cause = ProxyRefused(proxy, tunnelTarget(t.url), static_cast<int>(connectCode));
    } else if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT ||
               (rc == CURLE_OPERATION_TIMEDOUT && connectCode == 0 && !connectedToProxy(t))) {
      cause = ProxyUnreachable(proxy, cause);
    } else {
      cause += " (through proxy " + proxy.Redacted() + ")";
    }
    // curl's own texts never carry the password; this keeps it so.
    if (const std::string& pw = proxy.password(); !pw.empty()) {
      for (size_t at = cause.find(pw); at != std::string::npos; at = cause.find(pw, at + 3))
        cause.replace(at, pw.size(), "***");
    }
    return cause;
  }

  static bool connectedToProxy(Transfer& t) {
    curl_off_t connectUs = 0;
    curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connectUs);
    return connectUs > 0;
  }

  // "host:port" of a URL, as a CONNECT names it.
  static std::string tunnelTarget(const std::string& text) {
    auto u = url::ReadLoose(text);
    if (!u) return {};
    const auto port = u->portNumber();
    const std::string host = u->hostKind == url::HostKind::IPv6 ? "[" + u->host + "]" : u->host;
    return host + ":" +
           (port ? std::to_string(*port) : u->lowerScheme() == "https" ? "443" : "80");
  }

  static Response takeResponse(Transfer& t) {
    Response r;
    r.status = t.status;
    r.headers = std::move(t.responseHeaders);
    r.body = std::move(t.responseBody);
    r.elapsed = (t.headersComplete ? t.headersAt : Clock::now()) - t.start;
    return r;
  }

  void follow(std::unique_ptr<Transfer> t, std::string next) {
    if (++t->redirects > kMaxRedirects) {
      auto message = describe(t->method, t->url,
                              "stopped after " + std::to_string(kMaxRedirects) + " redirects");
      fail(std::move(t), FailureKind::Exchange, std::move(message));
      return;
    }
    if (auto problem = checkURL(next)) {
      auto message = describe(t->method, t->url, "redirect to " + quote(next) + ": " + problem->message);
      fail(std::move(t), FailureKind::Exchange, std::move(message));
      return;
    }
    int status = t->status;
    if ((status == 301 || status == 302 || status == 303) && t->method != "GET" &&
        t->method != "HEAD") {
      t->method = "GET";
      t->body.reset();
      std::erase_if(t->headers, [](const auto& h) { return h.first == "Content-Type"; });
    }
    std::string fromHost = hostOf(t->original.url);
    std::string toHost = hostOf(next);
    if (!sameOrSubdomain(fromHost, toHost))
      std::erase_if(t->headers, [](const auto& h) { return isSensitiveHeader(h.first); });
    t->url = std::move(next);
    startHop(std::move(t));
  }

  CurlMultiLoop& curl;
};

std::optional<UrlProblem> checkForm(const std::string& method, const std::string& url) {
  if (!isToken(method)) return UrlProblem{FailureKind::CreateRequest, "invalid method " + quote(method)};
  return checkURL(url);
}

// Checks what can be checked before the engine sees the request, in the order
// a request is formed and then sent: method and URL (CreateRequest), then
// scheme and headers (Exchange).
std::unique_ptr<Transfer> prepare(Request request, std::function<void(Outcome)> done) {
  auto t = std::make_unique<Transfer>();
  t->method = request.method.empty() ? "GET" : request.method;
  t->url = request.url;
  t->body = std::move(request.body);  // the original keeps no copy: only t->body is sent
  t->done = std::move(done);
  if (auto problem = checkForm(t->method, t->url)) {
    t->early = std::move(problem);
  } else {
    for (const auto& [name, value] : request.headers) {
      if (!isToken(name)) {
        t->early = UrlProblem{FailureKind::Exchange, "invalid header field name " + quote(name)};
        break;
      }
      std::string key = canonicalHeaderKey(name);
      if (!isValidHeaderValue(value)) {
        t->early = UrlProblem{FailureKind::Exchange, "invalid header field value for " + key};
        break;
      }
      if (isClientOwnedHeader(key)) continue;
      t->headers.emplace_back(std::move(key), std::string(trimOWS(value)));
    }
  }
  t->original = std::move(request);
  return t;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name.size(), '\0');
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!isTokenChar(static_cast<unsigned char>(c))) return std::string(name);
    out[i] = upper ? asciiUpper(c) : asciiLower(c);
    upper = c == '-';
  }
  return out;
}

std::optional<std::string> createRequestError(const Request& request) {
  auto problem = checkForm(request.method.empty() ? "GET" : request.method, request.url);
  if (problem && problem->kind == FailureKind::CreateRequest) return problem->message;
  return std::nullopt;
}

void SetAllocationFaultForTest(AllocationFaultForTest where) {
  allocationFault.store(where, std::memory_order_relaxed);
}

void performAsync(Request request, std::function<void(Outcome)> done) {
  auto& engine = Engine::instance();
  engine.submit(prepare(std::move(request), std::move(done)));
}

Outcome perform(const Request& request) {
  auto& engine = Engine::instance();
  if (loop::onLoopThread())
    return std::unexpected(Failure{FailureKind::Exchange,
                                   "http: perform called on the event loop", Duration::zero(),
                                   std::nullopt});
  std::promise<Outcome> promise;
  auto future = promise.get_future();
  engine.submit(prepare(request, [&promise](Outcome o) { promise.set_value(std::move(o)); }));
  return future.get();
}

}  // namespace tolvane::http
