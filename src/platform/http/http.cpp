#include "platform/http/http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/eventloop/asio_loop.h"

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

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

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
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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
  std::string scheme;
  auto end = url.find_first_of(":/?#");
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
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':')
    return UrlProblem{FailureKind::Exchange, "no Host in request URL"};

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
  if (line.starts_with("HTTP/")) {
    t->resetHop();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + (line[i] - '0');
      t->status = code;
    }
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

  Engine() : multi(curl_multi_init()), timer(loop::ioContext()) {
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
      if (!self->timerArmed || at < self->timer.expiry()) self->armTimer(at);
    }
    return 0;
  }

  void armTimer(Clock::time_point at) {
    timerArmed = true;
    const std::uint64_t generation = ++timerGeneration;
    timer.expires_at(at);
    timer.async_wait([this, generation](const boost::system::error_code& ec) {
      // A wait replaced by an earlier one: that one is in charge now.
      if (ec || generation != timerGeneration) return;
      timerArmed = false;
      if (!timeoutAt) return;
      if (Clock::now() < *timeoutAt) return armTimer(*timeoutAt);
      timeoutAt.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    });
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
    if (t->outOfMemory) {
      // What was read is given back at once; the caller gets status and
      // headers as far as they came.
      std::string().swap(t->responseBody);
      Response partial = takeResponse(*t);
      fail(std::move(t), FailureKind::ReadBody, "out of memory", std::move(partial));
      return;
    }
    char* location = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
    bool isRedirect = t->headersComplete && location != nullptr &&
                      (t->status == 301 || t->status == 302 || t->status == 303 ||
                       t->status == 307 || t->status == 308);
    if (isRedirect) {
      // A failure while reading a redirect's body does not matter: the body
      // is dropped anyway.
      follow(std::move(t), std::string(location));
      return;
    }
    if (rc != CURLE_OK) {
      auto message =
          t->bodyTooLarge
              ? describe(t->method, t->url,
                         "response body larger than the limit of " +
                             std::to_string(t->original.maxBodyBytes) + " bytes")
              : describe(t->method, t->url, failureCause(*t, rc));
      if (t->headersComplete) {
        Response partial = takeResponse(*t);
        fail(std::move(t), FailureKind::ReadBody, std::move(message), std::move(partial));
      } else {
        fail(std::move(t), FailureKind::Exchange, std::move(message));
      }
      return;
    }
    Response response = takeResponse(*t);
    if (response.status == 0) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      response.status = static_cast<int>(code);
    }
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
    startHop(std::move(t));
  }

  CURLM* multi;
  net::steady_timer timer;
  // Every socket watched, by descriptor; and which of them are connection
  // sockets, opened and closed through onOpen and onClose.
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_set<curl_socket_t> connectionSockets;
  // When curl wants to be called for its timeout, if it does; see onTimer.
  std::optional<Clock::time_point> timeoutAt;
  bool timerArmed = false;
  std::uint64_t timerGeneration = 0;
  bool timeoutPosted = false;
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
  t->body = request.body;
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
  std::string out(name);
  for (char c : out)
    if (!isTokenChar(static_cast<unsigned char>(c))) return out;
  bool upper = true;
  for (auto& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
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
