#include "platform/http/http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/eventloop/asio_loop.h"
#include "platform/eventloop/tcp_socket.h"
#include "platform/http/answer_reader.h"
#include "platform/http/ipv4.h"

namespace tolvane::http {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr char kUserAgent[] = "Tolvane-Agent/1.0";
// Idle connections the pool keeps open across all hosts.
constexpr long kMaxPooledConnections = 100;
// Connections open at once across all hosts; further transfers wait for one
// to come free, so a burst of requests cannot run the process out of file
// descriptors.
constexpr long kMaxOpenConnections = 256;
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

using wire::asciiLower;
using wire::asciiUpper;
using wire::equalsIgnoringCase;

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = asciiLower(c);
  return out;
}

using wire::trimOWS;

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

// A plain-http hop to a server named by its IP address can go over the
// engine's own keep-alive connections instead of libcurl: no lookup, no
// TLS and no proxy are needed, and the request is written byte for byte as
// libcurl writes it. Anything else (a host name, https, a proxy, a user in
// the URL, TCP keep-alive, a connect time limit, characters libcurl might
// encode) goes through libcurl.
struct OwnRoute {
  net::ip::tcp::endpoint endpoint;
  // The Host header: the address as written, the port left out when 80.
  std::string hostHeader;
  // Path and query as written, without the fragment; "/" when empty.
  std::string target;
};

// ASCII letters and digits, and the marks a URL may hold as they are.
constexpr auto kPlainUrlChars = alphanumericsAnd("-._~:/?#[]@!$&'()*+,;=%");

bool isPlainUrlChar(char ch) { return kPlainUrlChars[static_cast<unsigned char>(ch)]; }

// The first '/', '?' or '#' (with colon, also ':') from `from` on, or npos:
// where a URL's scheme or authority ends. Every request's URL passes here
// three times; find_first_of would call memchr once per character.
size_t findDelimiter(std::string_view s, size_t from = 0, bool colon = false) {
  for (size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '/' || c == '?' || c == '#' || (colon && c == ':')) return i;
  }
  return std::string_view::npos;
}

// The route to a plain-http URL that names its server by address, in the
// form libcurl would write it itself; nothing for any other URL.
std::optional<OwnRoute> addressRoute(std::string_view url) {
  if (!std::all_of(url.begin(), url.end(), isPlainUrlChar)) return std::nullopt;
  std::string_view rest = url;
  if (rest.size() < 7 || !equalsIgnoringCase(rest.substr(0, 7), "http://")) return std::nullopt;
  rest.remove_prefix(7);
  const size_t authorityEnd = findDelimiter(rest);
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view pathEtc = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view afterHost;
  bool v6 = false;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    afterHost = authority.substr(close + 1);
    v6 = true;
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    afterHost = colon == std::string_view::npos ? "" : authority.substr(colon);
  }
  unsigned port = 80;
  if (!afterHost.empty()) {
    std::string_view digits = afterHost.substr(1);
    if (afterHost[0] != ':' || digits.empty() || digits.size() > 5 || digits[0] == '0')
      return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
      return std::nullopt;
  }
  // Only an address in the form libcurl would write it itself.
  boost::system::error_code ec;
  net::ip::address address;
  if (v6) {
    auto a = net::ip::make_address_v6(std::string(host), ec);
    if (ec || a.scope_id() != 0 || a.to_string() != host) return std::nullopt;
    address = a;
  } else {
    auto a = wire::canonicalIPv4(host);
    if (!a) return std::nullopt;
    address = net::ip::address_v4(*a);
  }

  OwnRoute route;
  route.endpoint = net::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
  route.hostHeader = v6 ? "[" + std::string(host) + "]" : std::string(host);
  if (port != 80) route.hostHeader += ":" + std::to_string(port);
  pathEtc = pathEtc.substr(0, pathEtc.find('#'));
  if (pathEtc.empty() || pathEtc.front() != '/') route.target = "/";
  route.target += pathEtc;
  return route;
}

// Sorts a URL into: does not parse (CreateRequest), parses but cannot be
// fetched (relative, other scheme, no host: Exchange), or usable. For a
// usable URL that names its server by address, route receives its
// addressRoute, which the exchange then need not work out again.
std::optional<UrlProblem> checkURL(const std::string& url,
                                   std::optional<OwnRoute>* route = nullptr) {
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
  std::string scheme;
  auto end = findDelimiter(url, 0, true);
  if (end != std::string::npos && url[end] == ':') {
    if (end == 0) return parseError("missing protocol scheme");
    bool valid = std::isalpha(static_cast<unsigned char>(url[0])) != 0;
    for (size_t i = 1; i < end && valid; ++i) {
      auto c = static_cast<unsigned char>(url[i]);
      valid = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    if (!valid) return parseError("first path segment in URL cannot contain colon");
    scheme = toLower(std::string_view(url).substr(0, end));
  }
  if (scheme != "http" && scheme != "https")
    return UrlProblem{FailureKind::Exchange, "unsupported protocol scheme " + quote(scheme)};
  // libcurl reads "http:///x" or "http:x" as naming the host "x" and would
  // look it up; such a URL names no host at all.
  std::string_view rest = std::string_view(url).substr(end + 1);
  if (!rest.starts_with("//")) return UrlProblem{FailureKind::Exchange, "no Host in request URL"};
  std::string_view authority = rest.substr(2, findDelimiter(rest, 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':')
    return UrlProblem{FailureKind::Exchange, "no Host in request URL"};

  // An address URL of plain characters parses: libcurl need not say so.
  if (auto found = addressRoute(url)) {
    if (route != nullptr) *route = std::move(found);
    return std::nullopt;
  }
  CURLU* u = curl_url();
  if (u == nullptr) return parseError("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return std::nullopt;
  if (rc == CURLUE_NO_HOST) return UrlProblem{FailureKind::Exchange, "no Host in request URL"};
  return parseError(curl_url_strerror(rc));
}

std::string hostOf(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  if (u == nullptr) return host;
  char* part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = toLower(part);
    curl_free(part);
  }
  curl_url_cleanup(u);
  return host;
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

  // The engine's own route (see OwnRoute): where this hop goes, or nothing
  // when it goes through libcurl.
  std::optional<OwnRoute> route;
  // This hop must go through libcurl: the own route could not connect, and
  // libcurl tries again and reports the failure in its own words.
  bool curlOnly = false;
  // The request's bytes before the body, for the own route.
  std::string head;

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
    errorBuffer[0] = '\0';
  }

  Duration sinceStart() const { return Clock::now() - start; }
};

std::atomic<AllocationFaultForTest> allocationFault{AllocationFaultForTest::None};
std::atomic<bool> ownConnectionsAllowed{true};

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
  if (name == "Content-Length") {
    // Room for the whole body at once instead of growing it step by step.
    size_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    size_t cap = t->original.maxBodyBytes > 0 ? t->original.maxBodyBytes : kMaxReserveBytes;
    if (ec == std::errc() && end == value.data() + value.size()) {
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

std::string curlMessage(CURLcode rc, const char* errorBuffer) {
  std::string text = curl_easy_strerror(rc);
  std::string detail = errorBuffer != nullptr ? errorBuffer : "";
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  if (detail.empty() || detail == text) return text;
  if (detail.find(text) != std::string::npos) return detail;
  return text + " (" + detail + ")";
}

// Whether this hop may take the own route, and where it goes; urlRoute is
// the addressRoute of its URL.
std::optional<OwnRoute> ownRouteFor(const std::string& method, std::optional<OwnRoute> urlRoute,
                                    const Request& original, bool hasBody) {
  if (!ownConnectionsAllowed.load(std::memory_order_relaxed)) return std::nullopt;
  if (original.proxy || original.tcpKeepAlive || original.connectTimeout > Duration::zero())
    return std::nullopt;
  // libcurl gives these methods meanings of their own.
  if (method == "CONNECT" || (method == "HEAD" && hasBody)) return std::nullopt;
  return urlRoute;
}

// The request line and headers as libcurl writes them: Host, then its own
// User-Agent and Accept unless the caller gave them, then the caller's
// headers in order, then Content-Length when there is a body.
void writeHead(Transfer& t) {
  std::string& h = t.head;
  h.clear();
  bool callerAgent = false;
  bool callerAccept = false;
  for (const auto& [name, value] : t.headers) {
    if (name == "User-Agent") callerAgent = true;
    if (name == "Accept") callerAccept = true;
  }
  h += t.method;
  h += ' ';
  h += t.route->target;
  h += " HTTP/1.1\r\nHost: ";
  h += t.route->hostHeader;
  h += "\r\n";
  if (!callerAgent) {
    h += "User-Agent: ";
    h += kUserAgent;
    h += "\r\n";
  }
  if (!callerAccept) h += "Accept: */*\r\n";
  for (const auto& [name, value] : t.headers) {
    h += name;
    h += ':';
    if (!value.empty()) {
      h += ' ';
      h += value;
    }
    h += "\r\n";
  }
  if (t.body) {
    h += "Content-Length: ";
    h += std::to_string(t.body->size());
    h += "\r\n";
  }
  h += "\r\n";
}

// Where a Location header leads from url, resolved as libcurl resolves it.
std::optional<std::string> resolveRedirect(const std::string& url, const std::string& location) {
  std::optional<std::string> out;
  CURLU* u = curl_url();
  if (u == nullptr) return out;
  char* full = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) ==
          CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

// A loop timer that is only ever moved earlier: re-arming it costs a
// timerfd_settime each time, and most callers keep asking for later times
// (each request's time limit, say). A caller that needs a later time lets
// the armed earlier one fire and asks again from its callback.
class EarliestTimer {
 public:
  explicit EarliestTimer(std::function<void()> onFire)
      : timer(loop::ioContext()), fire(std::move(onFire)) {}

  // The callback runs at `at` or earlier.
  void noLaterThan(Clock::time_point at) {
    if (armed && timer.expiry() <= at) return;
    armed = true;
    const std::uint64_t mine = ++generation;
    timer.expires_at(at);
    timer.async_wait([this, mine](const boost::system::error_code& ec) {
      // A wait replaced by an earlier one: that one is in charge now.
      if (ec || mine != generation) return;
      armed = false;
      fire();
    });
  }

 private:
  net::steady_timer timer;
  std::function<void()> fire;
  bool armed = false;
  std::uint64_t generation = 0;
};

// The process's one curl multi handle, driven by the event loop through
// libcurl's socket interface: curl says which sockets it waits on and for
// what, and when it next needs a timeout; the loop watches those sockets and
// that timer and calls back into curl. Everything here runs on the loop
// thread, so no lock is needed and completions run there too.
class Engine {
 public:
  static Engine& instance() {
    // Never destroyed: transfers may still be in flight while the process
    // ends; the loop thread is stopped at exit before OpenSSL's clean-up.
    static Engine* engine = [] {
      if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
      return new Engine();
    }();
    return *engine;
  }

  void submit(std::unique_ptr<Transfer> t) {
    // Always through the queue, so a completion that starts a new exchange
    // never re-enters curl from inside its own callbacks.
    loop::post([this, raw = t.release()] { begin(std::unique_ptr<Transfer>(raw)); });
  }

 private:
  // One socket curl asked us to watch. The descriptor is borrowed: curl
  // opens and closes the socket, and tells us (CURL_POLL_REMOVE) before it
  // closes it, when we let go of it without closing.
  //
  // A connection socket (one opened through onOpen) is different: curl says
  // CURL_POLL_REMOVE each time a transfer on it ends, and takes it up again
  // for the next transfer on the pooled connection. Registering it with the
  // loop anew each time cost three epoll_ctl and an ioctl per request, so its
  // watch stays, idle, until curl closes the socket through onClose.
  struct Watch {
    explicit Watch(curl_socket_t s) : fd(s), descriptor(loop::ioContext(), s) {}
    curl_socket_t fd;
    net::posix::stream_descriptor descriptor;
    int wanted = CURL_POLL_NONE;
    bool readArmed = false;
    bool writeArmed = false;
    bool gone = false;
    // Moves on whenever the waits are called off: a wait of an older
    // generation that completes afterwards is ignored.
    std::uint64_t generation = 0;

    void callOffWaits() {
      ++generation;
      readArmed = false;
      writeArmed = false;
      boost::system::error_code ignored;
      descriptor.cancel(ignored);
    }
  };

  Engine() : multi(curl_multi_init()) {
    if (multi == nullptr) std::abort();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxPooledConnections);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, kMaxOpenConnections);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    Engine& self = *static_cast<Engine*>(userp);
    auto it = self.watches.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == self.watches.end()) return 0;
      std::shared_ptr<Watch> w = it->second;
      w->wanted = CURL_POLL_NONE;
      w->callOffWaits();
      if (!self.connectionSockets.contains(fd)) {
        // Not one of ours to close (the resolver's, say): let go of it now.
        w->gone = true;
        (void)w->descriptor.release();
        self.watches.erase(it);
      }
      return 0;
    }
    if (it == self.watches.end()) it = self.watches.emplace(fd, std::make_shared<Watch>(fd)).first;
    std::shared_ptr<Watch> w = it->second;
    w->wanted = what;
    self.arm(w);
    return 0;
  }

  // Connection sockets are opened and closed here (curl's open and close
  // callbacks), so that a socket's watch can live as long as the socket.
  static curl_socket_t onOpen(void*, curlsocktype, curl_sockaddr* address) {
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    Engine& self = instance();
    // A watch still kept for this number belongs to a socket closed some
    // other way; it must not stand for the new one.
    if (auto it = self.watches.find(fd); it != self.watches.end()) {
      it->second->gone = true;
      it->second->callOffWaits();
      (void)it->second->descriptor.release();
      self.watches.erase(it);
    }
    self.connectionSockets.insert(fd);
    return fd;
  }

  static int onClose(void*, curl_socket_t fd) {
    Engine& self = instance();
    self.connectionSockets.erase(fd);
    auto it = self.watches.find(fd);
    if (it == self.watches.end()) return ::close(fd);
    std::shared_ptr<Watch> w = it->second;
    self.watches.erase(it);
    w->gone = true;
    w->callOffWaits();
    // Off the loop's books, then closed.
    (void)w->descriptor.release();
    return ::close(fd);
  }

  // curl's one timeout: -1 none, 0 at once, otherwise in that many ms. Every
  // transfer moves it (0 when added, then its time limit, then the next
  // transfer's), and re-arming the loop's timer each time would cost a
  // timerfd_settime per change. So "at once" is a posted call, and the timer
  // only ever moves earlier: when curl asks for a later time, the timer
  // armed for an earlier one fires, finds the time not yet come and sleeps
  // on until it has. curl calls this only when its timeout changes, so the
  // time it asked for last is kept here and always honoured.
  static int onTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<Engine*>(userp);
    if (timeoutMs < 0) {
      self->timeoutAt.reset();
    } else if (timeoutMs == 0) {
      self->timeoutAt.reset();
      if (!self->timeoutPosted) {
        self->timeoutPosted = true;
        loop::post([self] {
          self->timeoutPosted = false;
          self->act(CURL_SOCKET_TIMEOUT, 0);
        });
      }
    } else {
      auto at = Clock::now() + std::chrono::milliseconds(timeoutMs);
      self->timeoutAt = at;
      self->curlTimer.noLaterThan(at);
    }
    return 0;
  }

  void onCurlTimer() {
    if (!timeoutAt) return;
    if (Clock::now() < *timeoutAt) return curlTimer.noLaterThan(*timeoutAt);
    timeoutAt.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  // Starts the waits curl wants that are not already running. The loop's
  // epoll is edge-triggered, and a socket may have become ready while
  // nothing waited on it; that is safe because the reactor re-arms the
  // descriptor (EPOLL_CTL_MOD) whenever a wait starts with none pending, and
  // the kernel then reports a socket that is ready already.
  void arm(const std::shared_ptr<Watch>& w) {
    const std::uint64_t generation = w->generation;
    if ((w->wanted & CURL_POLL_IN) != 0 && !w->readArmed) {
      w->readArmed = true;
      w->descriptor.async_wait(net::posix::descriptor_base::wait_read,
                               [this, w, generation](const boost::system::error_code& ec) {
                                 if (!ec) onReady(w, CURL_CSELECT_IN, generation);
                                 else if (generation == w->generation) w->readArmed = false;
                               });
    }
    if ((w->wanted & CURL_POLL_OUT) != 0 && !w->writeArmed) {
      w->writeArmed = true;
      w->descriptor.async_wait(net::posix::descriptor_base::wait_write,
                               [this, w, generation](const boost::system::error_code& ec) {
                                 if (!ec) onReady(w, CURL_CSELECT_OUT, generation);
                                 else if (generation == w->generation) w->writeArmed = false;
                               });
    }
  }

  void onReady(const std::shared_ptr<Watch>& w, int event, std::uint64_t generation) {
    // Called off since (curl stopped waiting on the socket, or closed it).
    if (generation != w->generation) return;
    if (event == CURL_CSELECT_IN)
      w->readArmed = false;
    else
      w->writeArmed = false;
    if (w->gone) return;
    int wantedBit = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((w->wanted & wantedBit) == 0) return;
    act(w->fd, event);
    // curl still waiting on this socket for the same thing: wait again.
    if (!w->gone) arm(w);
  }

  void act(curl_socket_t fd, int event) {
    int running = 0;
    curl_multi_socket_action(multi, fd, event, &running);
    collect();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode rc = msg->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      curl_multi_remove_handle(multi, easy);
      finishHop(std::unique_ptr<Transfer>(t), rc);
    }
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
    // prepare left the URL's addressRoute here.
    t->route = ownRouteFor(t->method, std::move(t->route), t->original, t->body.has_value());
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
    if (t->route && !t->curlOnly) {
      ownStart(std::move(t), false);
      return;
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
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::onOpen);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::onClose);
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

    if (CURLMcode rc = curl_multi_add_handle(multi, e); rc != CURLM_OK) {
      fail(std::move(t), FailureKind::Exchange, curl_multi_strerror(rc));
      return;
    }
    t.release();  // owned by the multi handle until the hop is done
  }

  void finishHop(std::unique_ptr<Transfer> t, CURLcode rc) {
    char* location = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
    std::optional<std::string> cause;
    if (rc != CURLE_OK) {
      cause = t->bodyTooLarge ? std::string() : failureCause(*t, rc);
    } else if (!t->headersComplete) {
      // libcurl takes a connection closed in the middle of the headers for
      // the end of a whole answer without a body; it is not one.
      cause = wire::curlStyle(CURLE_RECV_ERROR, wire::kHeadersCutShort);
    }
    endHop(std::move(t),
           location != nullptr ? std::optional<std::string>(location) : std::nullopt,
           std::move(cause));
  }

  // The end of a hop on either route: location is where a redirect leads
  // (resolved against the hop's URL), cause the failure's text if it failed.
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
  static std::string tunnelTarget(const std::string& url) {
    std::string target;
    CURLU* u = curl_url();
    if (u == nullptr) return target;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      target = std::string(host) + ":" + port;
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    return target;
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
    t->route = ownRouteFor(t->method, addressRoute(t->url), t->original, t->body.has_value());
    t->curlOnly = false;
    startHop(std::move(t));
  }

  // --- The engine's own connections (see OwnRoute) ------------------------
  //
  // A connection always has a read pending while it is open: when it
  // carries a hop, what it reads is the answer; when it is idle in the pool,
  // it means the server closed it (or sent what it should not), and the
  // connection is let go at once instead of failing the next request. (A
  // close that came in with the answer's last bytes goes unseen until the
  // next request fails on it with nothing received; that request then goes
  // again on a new connection, see retryIfStale.)
  //
  // The pending read is a real read into the connection's own small inbox,
  // not a readiness wait: the event loop starts a wait with a system call
  // that re-arms the socket, where a read on a socket it drained starts
  // without one (see tcp_socket.h). A larger answer is read on from the
  // socket into one buffer that every connection shares, and a large body of
  // known length straight into its string (see AnswerReader::bodyRoom).
  struct Connection {
    explicit Connection(net::io_context& io) : socket(io) {}
    // On the loop's executor type (see TcpStream in websocket.cpp), and
    // with a read that waits at once on a socket it drained.
    loop::TcpSocket socket;
    std::unique_ptr<char[]> inbox;
    net::ip::tcp::endpoint endpoint;
    std::unique_ptr<Transfer> hop;
    wire::AnswerReader reader;
    bool connected = false;
    // The hop went out on a connection that had carried an earlier one.
    bool reused = false;
    // The server answered in HTTP/1.0: the next request says so too, as
    // libcurl's would.
    bool http10 = false;
    bool waiting = false;
    // Part of the request is still being written (the socket's buffer was
    // full): the connection cannot carry another until that ends.
    bool writing = false;
    bool closed = false;
    Clock::time_point idleSince;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  // libcurl's limit on the age of an idle connection it reuses.
  static constexpr auto kMaxIdleAge = std::chrono::seconds(118);
  static constexpr size_t kReadBufferBytes = 64 * 1024;
  // Holds most answers of a terminal whole.
  static constexpr size_t kInboxBytes = 4096;
  // A body with at least this much still to come is read straight into its
  // string, not through a buffer and a copy.
  static constexpr size_t kDirectReadBytes = 16 * 1024;

  void ownStart(std::unique_ptr<Transfer> t, bool fresh) {
    t->resetHop();
    writeHead(*t);
    if (!fresh) {
      if (ConnectionPtr c = takeIdle(t->route->endpoint)) {
        c->reused = true;
        carry(c, std::move(t));
        return;
      }
    }
    if (ownOpen >= static_cast<size_t>(kMaxOpenConnections) && !makeRoom()) {
      watchDeadline(*t);
      waitingForRoom.push_back(std::move(t));
      return;
    }
    connect(std::move(t));
  }

  ConnectionPtr takeIdle(const net::ip::tcp::endpoint& endpoint) {
    const auto now = Clock::now();
    for (size_t i = idle.size(); i-- > 0;) {
      if (idle[i]->endpoint != endpoint) continue;
      ConnectionPtr c = idle[i];
      idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      if (now - c->idleSince <= kMaxIdleAge) return c;
      closeConnection(c);
    }
    return nullptr;
  }

  // Closes the longest idle connection, to another server, so that a new
  // one may open; false when none is idle.
  bool makeRoom() {
    if (idle.empty()) return false;
    ConnectionPtr oldest = idle.front();
    idle.erase(idle.begin());
    closeConnection(oldest);
    return true;
  }

  // The hop goes through libcurl after all: it retries the connection and
  // reports its failure in its own words.
  void handToCurl(std::unique_ptr<Transfer> t) {
    t->curlOnly = true;
    startHop(std::move(t));
  }

  void connect(std::unique_ptr<Transfer> t) {
    const net::ip::tcp::endpoint endpoint = t->route->endpoint;
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      IPPROTO_TCP);
    if (fd < 0) return handToCurl(std::move(t));
    auto c = std::make_shared<Connection>(loop::ioContext());
    boost::system::error_code ec;
    c->socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return handToCurl(std::move(t));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->socket.non_blocking(true, ec);
    c->endpoint = endpoint;
    ++ownOpen;
    c->hop = std::move(t);
    active.emplace(c.get(), c);
    watchDeadline(*c->hop);
    c->socket.async_connect(endpoint, [this, c](const boost::system::error_code& error) {
      if (c->closed) return;
      if (error) {
        std::unique_ptr<Transfer> hop = std::move(c->hop);
        closeConnection(c);
        if (hop) handToCurl(std::move(hop));
        return;
      }
      c->connected = true;
      awaitReadable(c);
      send(c);
    });
  }

  // Puts a hop on a connection that is already open.
  void carry(const ConnectionPtr& c, std::unique_ptr<Transfer> t) {
    c->hop = std::move(t);
    active.emplace(c.get(), c);
    watchDeadline(*c->hop);
    send(c);
  }

  void send(const ConnectionPtr& c) {
    Transfer& t = *c->hop;
    c->reader.start(t.method == "HEAD", t.original.maxBodyBytes);
    c->reader.onReserve = [] { injectAllocationFault(AllocationFaultForTest::Header); };
    c->reader.onBodyPiece = [] { injectAllocationFault(AllocationFaultForTest::Body); };
    if (c->http10) {
      const size_t lineEnd = t.head.find("\r\n");
      if (lineEnd >= 8 && t.head.compare(lineEnd - 8, 8, "HTTP/1.1") == 0) t.head[lineEnd - 1] = '0';
    }
    std::array<net::const_buffer, 2> parts{net::buffer(t.head),
                                           t.body ? net::buffer(*t.body) : net::const_buffer()};
    const size_t total = net::buffer_size(parts);
    // Most requests fit the socket's buffer: written at once, without a
    // wait and a completion to run.
    boost::system::error_code ec;
    size_t sent = c->socket.write_some(parts, ec);
    if (!ec && sent == total) return;
    if (ec && ec != net::error::would_block && ec != net::error::try_again)
      return sendFailed(c, ec);
    if (ec) sent = 0;
    std::array<net::const_buffer, 2> rest = parts;
    size_t skip = sent;
    for (auto& part : rest) {
      size_t k = std::min(skip, part.size());
      part += k;
      skip -= k;
    }
    Transfer* hop = c->hop.get();
    c->writing = true;
    net::async_write(c->socket, rest,
                     [this, c, hop](const boost::system::error_code& error, size_t) {
                       c->writing = false;
                       if (c->closed || c->hop.get() != hop || !error) return;
                       sendFailed(c, error);
                     });
  }

  void sendFailed(const ConnectionPtr& c, const boost::system::error_code& ec) {
    if (retryIfStale(c)) return;
    completeOwnHop(c, wire::curlStyle(CURLE_SEND_ERROR, "Send failure: " + ec.message()), false);
  }

  // A pooled connection the server had closed just as the hop went out on
  // it: the hop goes again on a new connection, as libcurl does, when not a
  // byte of the answer came.
  bool retryIfStale(const ConnectionPtr& c) {
    if (!c->reused || c->reader.bytesTaken() != 0 || c->reader.headersComplete()) return false;
    std::unique_ptr<Transfer> t = std::move(c->hop);
    active.erase(c.get());
    closeConnection(c);
    ownStart(std::move(t), true);
    return true;
  }

  void awaitReadable(const ConnectionPtr& c) {
    if (c->waiting || c->closed) return;
    std::span<char> room;
    if (!openBodyRoom(c, room)) return;
    c->waiting = true;
    const bool direct = !room.empty();
    if (!direct && !c->inbox) c->inbox = std::make_unique<char[]>(kInboxBytes);
    const net::mutable_buffer target =
        direct ? net::buffer(room.data(), room.size()) : net::buffer(c->inbox.get(), kInboxBytes);
    c->socket.async_read_some(target, [this, c, direct](const boost::system::error_code& ec,
                                                        size_t n) {
      c->waiting = false;
      if (c->closed) return;
      if (direct) c->reader.bodyRoomFilled(ec ? 0 : n);
      if (ec) return readFailed(c, ec);
      onRead(c, n, direct);
    });
  }

  // Room in the hop's answer body for the next read to go into straight,
  // when the reader has enough of it. False when the hop ended instead.
  bool openBodyRoom(const ConnectionPtr& c, std::span<char>& room) {
    if (!c->hop) return true;
    try {
      room = c->reader.bodyRoom(kDirectReadBytes);
    } catch (const std::bad_alloc&) {
      outOfMemory(c);
      return false;
    }
    return true;
  }

  // The reader could not get memory for the answer: the hop fails.
  void outOfMemory(const ConnectionPtr& c) {
    c->hop->outOfMemory = true;
    completeOwnHop(c, std::string("out of memory"), false);
  }

  // n bytes came into the inbox, or (direct) into the answer's body.
  void onRead(const ConnectionPtr& c, size_t n, bool direct) {
    if (!c->hop) {
      // Bytes on an idle connection: nothing may follow them.
      std::erase(idle, c);
      closeConnection(c);
      return;
    }
    if (direct)
      taken(c, true);
    else
      take(c, c->inbox.get(), n);
    if (c->closed) return;
    // The answer goes on: read on at once. A full inbox means more is most
    // likely waiting. A short read left the socket marked drained, and the
    // next read would wait without looking; but the server's close may have
    // come in with these bytes, and the loop will not report it again.
    if (c->hop && !readOn(c)) return;
    awaitReadable(c);
  }

  // Reads what the socket holds for the hop until it is drained or the
  // answer complete; false when that ended the connection.
  bool readOn(const ConnectionPtr& c) {
    if (!readBuffer) readBuffer = std::make_unique<char[]>(kReadBufferBytes);
    for (;;) {
      std::span<char> room;
      if (!openBodyRoom(c, room)) return false;
      const bool direct = !room.empty();
      const net::mutable_buffer target = direct ? net::buffer(room.data(), room.size())
                                                : net::buffer(readBuffer.get(), kReadBufferBytes);
      boost::system::error_code ec;
      size_t n = c->socket.read_some(target, ec);
      if (direct) c->reader.bodyRoomFilled(ec ? 0 : n);
      if (ec == net::error::would_block || ec == net::error::try_again) return true;
      if (ec) {
        readFailed(c, ec);
        return false;
      }
      if (direct)
        taken(c, true);
      else
        take(c, readBuffer.get(), n);
      if (c->closed) return false;
      // The answer is complete, or the socket most likely drained. Bytes
      // read here came after the last report of the socket's readiness,
      // which makes it report again: the next read waits safely.
      if (!c->hop || n < target.size()) return true;
    }
  }

  void take(const ConnectionPtr& c, const char* data, size_t n) {
    size_t used = 0;
    try {
      used = c->reader.feed(data, n);
    } catch (const std::bad_alloc&) {
      outOfMemory(c);
      return;
    }
    taken(c, used == n);
  }

  // After the reader took bytes: the hop ends when the answer did.
  // whole: it took all of them (none beyond the answer).
  void taken(const ConnectionPtr& c, bool whole) {
    Transfer& t = *c->hop;
    if (!t.headersComplete && c->reader.headersComplete()) {
      t.headersComplete = true;
      t.headersAt = Clock::now();
    }
    switch (c->reader.state()) {
      case wire::AnswerReader::State::Done:
        // Bytes beyond the answer: the connection is out of step.
        completeOwnHop(c, std::nullopt, c->reader.keepAlive() && whole);
        break;
      case wire::AnswerReader::State::Failed:
        completeOwnHop(c, c->reader.failure(), false);
        break;
      default:
        break;
    }
  }

  void readFailed(const ConnectionPtr& c, const boost::system::error_code& ec) {
    if (!c->hop) {
      std::erase(idle, c);
      closeConnection(c);
      return;
    }
    if (retryIfStale(c)) return;
    if (ec == net::error::eof)
      c->reader.endOfStream();
    else
      c->reader.readFailed("Recv failure: " + ec.message());
    Transfer& t = *c->hop;
    if (!t.headersComplete && c->reader.headersComplete()) {
      t.headersComplete = true;
      t.headersAt = Clock::now();
    }
    if (c->reader.state() == wire::AnswerReader::State::Done)
      completeOwnHop(c, std::nullopt, false);
    else
      completeOwnHop(c, c->reader.failure(), false);
  }

  // Hands the hop's answer (or failure) on, and the connection to the pool
  // when it may carry another request, else closes it.
  void completeOwnHop(const ConnectionPtr& c, std::optional<std::string> cause, bool reusable) {
    // A read into the body may still be waiting (the hop timed out, say):
    // the body is handed on without its room.
    c->reader.bodyRoomFilled(0);
    std::unique_ptr<Transfer> t = std::move(c->hop);
    active.erase(c.get());
    t->status = c->reader.status;
    t->responseHeaders = std::move(c->reader.headers);
    t->responseBody = std::move(c->reader.body);
    t->bodyTooLarge = c->reader.bodyTooLarge();
    // A server may answer before it has read the whole request (a refusal,
    // say); what is still being written would run into the next request.
    if (c->writing) reusable = false;
    if (reusable) {
      c->http10 = c->reader.http10();
      park(c);
    } else {
      closeConnection(c);
    }
    std::optional<std::string> location;
    if (t->headersComplete && t->status >= 300 && t->status < 400) {
      for (auto it = t->responseHeaders.rbegin(); it != t->responseHeaders.rend(); ++it) {
        if (it->first == "Location") {
          location = resolveRedirect(t->url, it->second);
          break;
        }
      }
    }
    endHop(std::move(t), std::move(location), std::move(cause));
  }

  void park(const ConnectionPtr& c) {
    c->idleSince = Clock::now();
    if (idle.size() >= static_cast<size_t>(kMaxPooledConnections)) makeRoom();
    idle.push_back(c);
    awaitReadable(c);
    serveWaiting();
  }

  void closeConnection(const ConnectionPtr& c) {
    if (c->closed) return;
    c->closed = true;
    boost::system::error_code ignored;
    c->socket.close(ignored);
    --ownOpen;
    serveWaiting();
  }

  // Hops that waited for a connection to come free.
  void serveWaiting() {
    if (servingWaiting) return;
    servingWaiting = true;
    while (!waitingForRoom.empty() &&
           (ownOpen < static_cast<size_t>(kMaxOpenConnections) || !idle.empty())) {
      std::unique_ptr<Transfer> t = std::move(waitingForRoom.front());
      waitingForRoom.pop_front();
      startHop(std::move(t));
    }
    servingWaiting = false;
  }

  // The own route's time limits share one timer. When it fires it ends
  // what is due and sleeps until the next limit.
  void watchDeadline(const Transfer& t) {
    if (t.deadline) ownTimer.noLaterThan(*t.deadline);
  }

  void expireOwn() {
    const auto now = Clock::now();
    std::vector<ConnectionPtr> due;
    for (auto& [raw, c] : active)
      if (c->hop && c->hop->deadline && *c->hop->deadline <= now) due.push_back(c);
    for (auto& c : due) {
      if (c->closed || !c->hop) continue;
      if (!c->connected) {
        std::unique_ptr<Transfer> t = std::move(c->hop);
        active.erase(c.get());
        closeConnection(c);
        startHop(std::move(t));  // fails on its time limit
        continue;
      }
      Transfer& t = *c->hop;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.start).count();
      if (!t.headersComplete && c->reader.headersComplete()) {
        t.headersComplete = true;
        t.headersAt = now;
      }
      completeOwnHop(c,
                     wire::curlStyle(CURLE_OPERATION_TIMEDOUT,
                                     "Operation timed out after " + std::to_string(ms) +
                                         " milliseconds with " +
                                         std::to_string(c->reader.body.size()) +
                                         " bytes received"),
                     false);
    }
    for (auto it = waitingForRoom.begin(); it != waitingForRoom.end();) {
      if ((*it)->deadline && *(*it)->deadline <= now) {
        std::unique_ptr<Transfer> t = std::move(*it);
        it = waitingForRoom.erase(it);
        startHop(std::move(t));  // fails on its time limit
      } else {
        ++it;
      }
    }
    std::optional<Clock::time_point> next;
    auto consider = [&next](const Transfer& t) {
      if (t.deadline && (!next || *t.deadline < *next)) next = t.deadline;
    };
    for (auto& [raw, c] : active)
      if (c->hop) consider(*c->hop);
    for (auto& t : waitingForRoom) consider(*t);
    if (next) ownTimer.noLaterThan(*next);
  }

  // Own connections: open ones (connecting, busy or idle), those carrying a
  // hop or connecting for one, and the idle ones, the longest idle first.
  size_t ownOpen = 0;
  std::unordered_map<Connection*, ConnectionPtr> active;
  std::vector<ConnectionPtr> idle;
  std::deque<std::unique_ptr<Transfer>> waitingForRoom;
  bool servingWaiting = false;
  std::unique_ptr<char[]> readBuffer;
  EarliestTimer ownTimer{[this] { expireOwn(); }};

  CURLM* multi;
  EarliestTimer curlTimer{[this] { onCurlTimer(); }};
  // Every socket watched, by descriptor; and which of them are connection
  // sockets, opened and closed through onOpen and onClose.
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_set<curl_socket_t> connectionSockets;
  // When curl wants to be called for its timeout, if it does; see onTimer.
  std::optional<Clock::time_point> timeoutAt;
  bool timeoutPosted = false;
};

std::optional<UrlProblem> checkForm(const std::string& method, const std::string& url,
                                    std::optional<OwnRoute>* route = nullptr) {
  if (!isToken(method)) return UrlProblem{FailureKind::CreateRequest, "invalid method " + quote(method)};
  return checkURL(url, route);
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
  if (auto problem = checkForm(t->method, t->url, &t->route)) {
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

void SetOwnConnectionsForTest(bool allowed) {
  ownConnectionsAllowed.store(allowed, std::memory_order_relaxed);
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
