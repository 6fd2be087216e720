// The client against a raw loopback server that records the request bytes
// exactly as they arrived and answers with scripted bytes, so that odd
// answers can be sent: what the server saw and what the caller got.

#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/mutex.h"
#include "platform/eventloop/event_loop.h"

namespace tolvane::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_literals;

// --- A raw server --------------------------------------------------------

// One request as the server received it.
struct Seen {
  size_t connection = 0;  // 1-based, in the order connections were accepted
  std::string bytes;      // request line, headers and body, exactly as sent
};

// What the server does with one request.
struct Reply {
  enum class Then {
    KeepOpen,  // read the next request on the connection
    Close,     // close the connection once the bytes are out
    Hang,      // read nothing more and never close (until the server goes)
  };
  Reply() = default;
  Reply(std::string b, Then t = Then::KeepOpen, std::chrono::milliseconds d = 0ms)
      : bytes(std::move(b)), then(t), delay(d) {}

  // Sent as they are, nothing added; may be empty. "{PAUSE}" splits them:
  // the part before it is sent, then `pause` passes before the rest goes,
  // so the client reads it in pieces.
  std::string bytes;
  Then then = Then::KeepOpen;
  std::chrono::milliseconds delay{0};  // wait this long before sending
  std::chrono::milliseconds pause{20};
};

// The whole request has arrived once its headers have ended (CRLF CRLF) and
// as many body bytes as its Content-Length says followed; the client never
// sends a chunked request. Returns the request's size.
std::optional<size_t> completeRequestSize(const std::string& in) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  size_t length = 0;
  size_t lineStart = in.find("\r\n") + 2;
  while (lineStart < end) {
    size_t lineEnd = in.find("\r\n", lineStart);
    std::string line = in.substr(lineStart, lineEnd - lineStart);
    std::string lower = line;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    constexpr std::string_view kName = "content-length:";
    if (lower.starts_with(kName)) {
      length = 0;
      for (char c : lower.substr(kName.size()))
        if (std::isdigit(static_cast<unsigned char>(c)) != 0)
          length = length * 10 + static_cast<size_t>(c - '0');
    }
    lineStart = lineEnd + 2;
  }
  if (in.size() < end + 4 + length) return std::nullopt;
  return end + 4 + length;
}

// A TCP server on a loopback address with an OS-chosen port and a thread of
// its own. It records every request's bytes with the connection it came on,
// counts connections accepted and closed, and answers each request as the
// script says (given the request and its 0-based number across connections).
class RawServer {
 public:
  using Script = std::function<Reply(const Seen&, size_t index)>;

  explicit RawServer(Script answer, const std::string& address = "127.0.0.1")
      : script(std::move(answer)) {
    tcp::endpoint ep(asio::ip::make_address(address), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    boundPort = acceptor.local_endpoint().port();
    const std::string host = ep.address().is_v6() ? "[" + address + "]" : address;
    baseUrl = "http://" + host + ":" + std::to_string(boundPort);
    accept();
    thread = std::thread([this] { io.run(); });
  }

  ~RawServer() {
    io.stop();
    thread.join();
  }

  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  static bool canBind(const std::string& address) {
    asio::io_context ctx;
    tcp::acceptor a(ctx);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address(address, ec), 0);
    if (ec) return false;
    a.open(ep.protocol(), ec);
    if (!ec) a.bind(ep, ec);
    return !ec;
  }

  uint16_t port() const { return boundPort; }
  // "http://127.0.0.1:PORT" or "http://[::1]:PORT". A reply's "{BASE}" is
  // replaced by it before it is sent.
  const std::string& base() const { return baseUrl; }

  std::vector<Seen> seen() const {
    MutexLock lock(mu);
    return log;
  }
  size_t accepted() const {
    MutexLock lock(mu);
    return connections;
  }
  // Waits until the server has closed (or seen the client close) n
  // connections.
  bool waitClosed(size_t n, Duration timeout) const {
    MutexLock lock(mu);
    return lock.waitFor(cv, timeout, [&]() TOLVANE_REQUIRES(mu) { return closed >= n; });
  }
  // Waits until n parts of replies (see Reply::bytes) have been written,
  // across all connections: on loopback they are then in the client's
  // receive queue.
  bool waitSent(size_t n, Duration timeout) const {
    MutexLock lock(mu);
    return lock.waitFor(cv, timeout, [&]() TOLVANE_REQUIRES(mu) { return sent >= n; });
  }

 private:
  class Session;

  void accept();

  size_t record(const Seen& s) {
    MutexLock lock(mu);
    log.push_back(s);
    return log.size() - 1;
  }

  void noteClosed() {
    {
      MutexLock lock(mu);
      ++closed;
    }
    cv.notify_all();
  }

  void noteSent() {
    {
      MutexLock lock(mu);
      ++sent;
    }
    cv.notify_all();
  }

  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Set before the I/O thread starts, constant afterwards.
  uint16_t boundPort = 0;
  std::string baseUrl;
  std::thread thread;
  const Script script;
  // Connections told to hang stay open here; touched on the I/O thread only.
  std::vector<std::shared_ptr<Session>> hung;

  mutable Mutex mu;
  mutable std::condition_variable cv;
  std::vector<Seen> log TOLVANE_GUARDED_BY(mu);
  size_t connections TOLVANE_GUARDED_BY(mu) = 0;
  size_t closed TOLVANE_GUARDED_BY(mu) = 0;
  size_t sent TOLVANE_GUARDED_BY(mu) = 0;
};

class RawServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(RawServer& owner, tcp::socket connected, size_t number)
      : server(owner), socket(std::move(connected)), timer(owner.io), id(number) {
    // Each part of a reply in a segment of its own, not held back for the
    // client's acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
  }

  void read() {
    socket.async_read_some(asio::buffer(chunk),
                           [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                             if (ec) return self->close();
                             self->in.append(self->chunk.data(), n);
                             self->serveBuffered();
                           });
  }

 private:
  void serveBuffered() {
    auto size = completeRequestSize(in);
    if (!size) return read();
    Seen request{id, in.substr(0, *size)};
    in.erase(0, *size);
    size_t index = server.record(request);
    reply = server.script(request, index);
    constexpr std::string_view kBase = "{BASE}";
    for (size_t at = reply.bytes.find(kBase); at != std::string::npos;
         at = reply.bytes.find(kBase, at))
      reply.bytes.replace(at, kBase.size(), server.baseUrl);
    constexpr std::string_view kPause = "{PAUSE}";
    parts.clear();
    size_t from = 0;
    for (size_t at = reply.bytes.find(kPause); at != std::string::npos;
         at = reply.bytes.find(kPause, from)) {
      parts.push_back(reply.bytes.substr(from, at - from));
      from = at + kPause.size();
    }
    parts.push_back(reply.bytes.substr(from));
    sendAfter(reply.delay);
  }

  void sendAfter(std::chrono::milliseconds delay) {
    if (delay.count() == 0) return send();
    timer.expires_after(delay);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->send();
    });
  }

  // Sends the next part, then waits before the one after it, or does what
  // the reply says once the last is out.
  void send() {
    asio::async_write(socket, asio::buffer(parts.front()),
                      [self = shared_from_this()](boost::system::error_code ec, size_t) {
                        if (ec) return self->close();
                        self->server.noteSent();
                        self->parts.erase(self->parts.begin());
                        if (!self->parts.empty()) return self->sendAfter(self->reply.pause);
                        switch (self->reply.then) {
                          case Reply::Then::KeepOpen:
                            return self->serveBuffered();
                          case Reply::Then::Close:
                            return self->close();
                          case Reply::Then::Hang:
                            self->server.hung.push_back(self);
                            return;
                        }
                      });
  }

  void close() {
    if (!socket.is_open()) return;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    server.noteClosed();
  }

  RawServer& server;
  tcp::socket socket;
  asio::steady_timer timer;
  size_t id;
  std::array<char, 16 * 1024> chunk{};
  std::string in;
  Reply reply;
  std::vector<std::string> parts;  // of the reply, still to be sent
};

void RawServer::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    size_t id;
    {
      MutexLock lock(mu);
      id = ++connections;
    }
    std::make_shared<Session>(*this, std::move(socket), id)->read();
    accept();
  });
}

// A port nothing listens on: bound by the OS, then closed again.
uint16_t closedPort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\n') {
      out += "\\n\n";
    } else if (c < 0x20 || c >= 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string show(const std::vector<Seen>& seen) {
  std::ostringstream os;
  for (const auto& s : seen) {
    std::string bytes = s.bytes.size() > 2000 ? s.bytes.substr(0, 2000) + "..." : s.bytes;
    os << "[connection " << s.connection << "]\n" << printable(bytes) << "\n";
  }
  return os.str();
}

std::string show(const Response& r) {
  std::ostringstream os;
  os << "status " << r.status << "\n";
  for (const auto& [k, v] : r.headers) os << "  " << k << ": " << printable(v) << "\n";
  os << "  body (" << r.body.size() << " bytes): " << printable(r.body.substr(0, 200)) << "\n";
  return os.str();
}

const char* kindName(FailureKind k) {
  switch (k) {
    case FailureKind::CreateRequest:
      return "CreateRequest";
    case FailureKind::Exchange:
      return "Exchange";
    case FailureKind::ReadBody:
      return "ReadBody";
  }
  return "?";
}

std::string show(const Outcome& o) {
  if (o) return "success: " + show(*o);
  std::string out = std::string("failure ") + kindName(o.error().kind) + ": " + o.error().message;
  if (o.error().partial) out += "\n partial: " + show(*o.error().partial);
  return out;
}

// The start of every failure message: `Get "url": `, the method named like
// a verb.
std::string describePrefix(std::string method, const std::string& url) {
  for (size_t i = 1; i < method.size(); ++i)
    method[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
  return method + " \"" + url + "\": ";
}


// What a caller got, in one line to compare: for an answer its status, its
// headers and its body (large ones by size); for a failure its kind and, for
// ReadBody, what had arrived. A failure's own text is libcurl's wording and
// is checked only for the prefix that names the exchange.
std::string summary(const Response& r) {
  std::string out = std::to_string(r.status);
  for (const auto& [k, v] : r.headers) out += " [" + k + ": " + printable(v) + "]";
  if (r.body.size() > 64)
    out += " (" + std::to_string(r.body.size()) + " bytes)";
  else
    out += " " + printable(r.body);
  return out;
}

std::string summary(const Outcome& o) {
  if (o) return summary(*o);
  std::string out = kindName(o.error().kind);
  if (o.error().partial) out += " after " + summary(*o.error().partial);
  return out;
}

void expectSummary(const Outcome& got, const std::string& want) {
  EXPECT_EQ(summary(got), want) << show(got);
}


const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// --- 1. The request bytes ------------------------------------------------

struct RequestCase {
  RequestCase(std::string n, std::string w, std::string m, std::string t, Headers h,
              std::optional<std::string> b, bool v6 = false)
      : name(std::move(n)), want(std::move(w)), method(std::move(m)), target(std::move(t)),
        headers(std::move(h)), body(std::move(b)), ipv6(v6) {}

  std::string name;
  // The request line and headers as they must arrive, "PORT" for the port;
  // then the body, when there is one.
  std::string want;
  std::string method;
  // Appended to the server's "http://127.0.0.1:PORT" (or "http://[::1]:PORT");
  // or, when it holds "{PORT}", the whole URL with the port put in there.
  std::string target;
  Headers headers;
  std::optional<std::string> body;
  // The server listens on ::1 instead of 127.0.0.1.
  bool ipv6 = false;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// The port, wherever it follows a colon, as "PORT".
std::string withoutPort(std::string text, uint16_t port) {
  const std::string needle = ":" + std::to_string(port);
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 5)) {
    size_t after = at + needle.size();
    if (after < text.size() && std::isdigit(static_cast<unsigned char>(text[after])) != 0) {
      at += 1;
      continue;
    }
    text.replace(at, needle.size(), ":PORT");
  }
  return text;
}

using RequestBytesTest = ::testing::TestWithParam<RequestCase>;

TEST_P(RequestBytesTest, SendsTheseBytes) {
  const auto& c = GetParam();
  if (c.ipv6 && !RawServer::canBind("::1")) GTEST_SKIP() << "::1 cannot be bound here";
  RawServer server([](const Seen&, size_t) { return Reply{kOk}; }, c.ipv6 ? "::1" : "127.0.0.1");
  Request req;
  req.method = c.method;
  if (size_t at = c.target.find("{PORT}"); at != std::string::npos) {
    req.url = c.target;
    req.url.replace(at, 6, std::to_string(server.port()));
  } else {
    req.url = server.base() + c.target;
  }
  req.headers = c.headers;
  req.body = c.body;
  req.timeout = 5s;
  Outcome out = perform(req);
  ASSERT_TRUE(out) << show(out);
  // The answer to a HEAD has no body, whatever follows it.
  EXPECT_EQ(out->body, c.method == "HEAD" ? "" : "ok");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u) << show(seen);
  std::string head = seen[0].bytes.substr(0, seen[0].bytes.find("\r\n\r\n") + 4);
  EXPECT_EQ(printable(withoutPort(head, server.port())), printable(c.want));
  EXPECT_EQ(seen[0].bytes.substr(head.size()), c.body.value_or(""));
}

const std::string kBody100K = [] {
  std::string s(100 * 1024, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestBytesTest,
    ::testing::Values(
        RequestCase{"PlainGet",
                    "GET /api/status HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "GET", "/api/status", {}, std::nullopt},
        RequestCase{"EmptyMethodIsGet",
                    "GET /api/status HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "", "/api/status", {}, std::nullopt},
        RequestCase{"LowerCaseMethod",
                    "get /api/status HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "get", "/api/status", {}, std::nullopt},
        RequestCase{"DeleteWithoutBody",
                    "DELETE /items/7 HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "DELETE", "/items/7", {}, std::nullopt},
        RequestCase{"GetWithBody",
                    "GET /search HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "Content-Length: 3\r\n"
                    "\r\n", "GET", "/search", {}, "abc"},
        RequestCase{"PostEmptyBody",
                    "POST /submit HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "Content-Length: 0\r\n"
                    "\r\n", "POST", "/submit", {}, ""},
        RequestCase{"PostWithoutBody",
                    "POST /submit HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "POST", "/submit", {}, std::nullopt},
        RequestCase{"Post100KiB",
                    "POST /upload HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "Content-Length: 102400\r\n"
                    "\r\n", "POST", "/upload", {}, kBody100K},
        RequestCase{"PutWithCallersContentType",
                    "PUT /items/7 HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "Content-Type: application/json\r\n"
                    "Content-Length: 7\r\n"
                    "\r\n", "PUT", "/items/7",
                    {{"content-type", "application/json"}}, "{\"a\":1}"},
        RequestCase{"CustomMethodWithHeaders",
                    "PURGE /cache HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "X-Agent-Id: A1\r\n"
                    "X-Other: v\r\n"
                    "X-Tab: a\tb\r\n"
                    "X-Padded: spaced\r\n"
                    "X-Bytes: caf\xc3\xa9\r\n"
                    "Content-Length: 1\r\n"
                    "\r\n", "PURGE", "/cache",
                    {{"x-agent-id", "A1"}, {"X-OTHER", "v"}, {"x-tab", "a\tb"},
                     {"X-Padded", "  spaced  "}, {"X-Bytes", "caf\xc3\xa9"}},
                    "x"},
        RequestCase{"RepeatedCallerHeaders",
                    "GET / HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "X-Dup: 1\r\n"
                    "X-Dup: 2\r\n"
                    "\r\n", "GET", "/", {{"X-Dup", "1"}, {"x-dup", "2"}},
                    std::nullopt},
        RequestCase{"HeadersWithEmptyValues",
                    "GET / HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "X-Empty:\r\n"
                    "Authorization: Bearer\r\n"
                    "X-Blank:\r\n"
                    "\r\n", "GET", "/",
                    {{"X-Empty", ""}, {"authorization", "Bearer "}, {"X-Blank", "   "}},
                    std::nullopt},
        RequestCase{"CallersUserAgentAndAccept",
                    "GET / HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Till/2.0\r\n"
                    "Accept: application/json\r\n"
                    "\r\n", "GET", "/",
                    {{"user-agent", "Till/2.0"}, {"accept", "application/json"}}, std::nullopt},
        RequestCase{"CallersFramingHeadersIgnored",
                    "POST / HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "X-Kept: 1\r\n"
                    "Content-Length: 3\r\n"
                    "\r\n", "POST", "/",
                    {{"Host", "elsewhere.example"},
                     {"content-length", "99"},
                     {"Transfer-Encoding", "chunked"},
                     {"Trailer", "X-T"},
                     {"X-Kept", "1"}},
                    "abc"},
        RequestCase{"HeadWithoutBody",
                    "HEAD /file HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "HEAD", "/file", {}, std::nullopt},
        RequestCase{"OptionsWithBody",
                    "OPTIONS / HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "Content-Length: 1\r\n"
                    "\r\n", "OPTIONS", "/", {}, "o"},
        RequestCase{"QueryString",
                    "GET /p?a=1&b=two&c HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "GET", "/p?a=1&b=two&c", {}, std::nullopt},
        RequestCase{"FragmentNotSent",
                    "GET /p?q=1 HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "GET", "/p?q=1#frag", {}, std::nullopt},
        RequestCase{"EmptyPath",
                    "GET / HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "GET", "", {}, std::nullopt},
        RequestCase{"EmptyPathWithQuery",
                    "GET /?x=1 HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "GET", "?x=1", {}, std::nullopt},
        RequestCase{"DoubleSlashPath",
                    "GET //api/status HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "GET", "//api/status", {}, std::nullopt},
        RequestCase{"DotSegmentsKept",
                    "GET /a/../b/./c HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "GET", "/a/../b/./c", {}, std::nullopt},
        RequestCase{"PercentEscapes",
                    "GET /caf%C3%A9/a%2Fb?q=%20x&r=%25 HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "GET", "/caf%C3%A9/a%2Fb?q=%20x&r=%25", {}, std::nullopt},
        RequestCase{"UpperCaseScheme",
                    "GET /x HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "GET", "HTTP://127.0.0.1:{PORT}/x", {}, std::nullopt},
        RequestCase{"RawUtf8InPathAndQuery",
                    "GET /caf%c3%a9?q=\xc3\xa9 HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "GET", "/caf\xc3\xa9?q=\xc3\xa9", {}, std::nullopt},
        RequestCase{"OddCharactersInQuery",
                    "GET /p?a=|^{}[]\"<>`\\&b='!' HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "GET", "/p?a=|^{}[]\"<>`\\&b='!'", {}, std::nullopt},
        RequestCase{"ShortIpv4Form",
                    "GET /short HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "GET", "http://127.1:{PORT}/short", {}, std::nullopt},
        RequestCase{"PortWithLeadingZero",
                    "GET /z HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "GET", "http://127.0.0.1:0{PORT}/z", {}, std::nullopt},
        RequestCase{"UserinfoInTheUrl",
                    "GET /auth HTTP/1.1\r\n"
                    "Host: 127.0.0.1:PORT\r\n"
                    "Authorization: Basic dXNlcjpwYSBzcw==\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "GET", "http://user:pa%20ss@127.0.0.1:{PORT}/auth", {},
                    std::nullopt},
        RequestCase{"LongIpv6Form",
                    "GET /long HTTP/1.1\r\n"
                    "Host: [::1]:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "GET", "http://[0:0:0:0:0:0:0:1]:{PORT}/long", {},
                    std::nullopt, true},
        RequestCase{"Ipv6Literal",
                    "GET /v6?x=1 HTTP/1.1\r\n"
                    "Host: [::1]:PORT\r\n"
                    "User-Agent: Tolvane-Agent/1.0\r\n"
                    "Accept: */*\r\n"
                    "\r\n", "GET", "/v6?x=1", {}, std::nullopt, true}),
    [](const auto& testInfo) { return testInfo.param.name; });

// --- 2. The answers ------------------------------------------------------

struct AnswerCase {
  AnswerCase(std::string n, std::string w, std::vector<Reply> r, std::string m = "GET",
             std::optional<std::string> b = std::nullopt, size_t limit = 0, Duration t = 5s)
      : name(std::move(n)), want(std::move(w)), replies(std::move(r)), method(std::move(m)),
        body(std::move(b)), maxBodyBytes(limit), timeout(t) {}

  std::string name;
  // The summary of the outcome.
  std::string want;
  // Given to each request in turn; "{BASE}" in them becomes the server's
  // "http://127.0.0.1:PORT".
  std::vector<Reply> replies;
  std::string method = "GET";
  std::optional<std::string> body;
  size_t maxBodyBytes = 0;
  Duration timeout = 5s;
  // The URL a failure names: the hop it happened on.
  std::string failingPath = "/first";
  // The whole body the answer (or what arrived of it) must have, when the
  // summary gives only its size.
  const std::string* wholeBody = nullptr;
  // Where libcurl's releases differ: another summary that is as right, and
  // a piece of text every failure must hold.
  std::string otherWant;
  std::string fault;
};

// An answer in a transfer coding the client does not decode. libcurl 8
// refuses it once the headers are read (an Exchange failure, nothing handed
// over); 7.88 refuses it at the body, with the headers as arrived. Either
// way the failure names the coding as the fault.
AnswerCase withUnsupportedCoding(AnswerCase c) {
  c.otherWant = "Exchange";
  c.fault = "Unrecognized or bad HTTP Content or Transfer-Encoding";
  return c;
}

AnswerCase withFault(AnswerCase c, std::string fault) {
  c.fault = std::move(fault);
  return c;
}

AnswerCase failingOn(AnswerCase c, std::string path) {
  c.failingPath = std::move(path);
  return c;
}

AnswerCase withBody(AnswerCase c, const std::string& body) {
  c.wholeBody = &body;
  return c;
}

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

using AnswerTest = ::testing::TestWithParam<AnswerCase>;

TEST_P(AnswerTest, GivesThisOutcome) {
  const auto& c = GetParam();
  RawServer server([&](const Seen&, size_t index) {
    return index < c.replies.size() ? c.replies[index] : Reply{"", Reply::Then::Close};
  });
  Request req;
  req.method = c.method;
  req.url = server.base() + "/first";
  req.body = c.body;
  req.maxBodyBytes = c.maxBodyBytes;
  req.timeout = c.timeout;
  Outcome out = perform(req);
  if (c.otherWant.empty() || summary(out) != c.otherWant) expectSummary(out, c.want);
  if (!c.fault.empty()) {
    ASSERT_FALSE(out) << show(out);
    EXPECT_NE(out.error().message.find(c.fault), std::string::npos) << out.error().message;
  }
  if (!out) {
    EXPECT_TRUE(out.error().message.starts_with(
        describePrefix(c.method, server.base() + c.failingPath)))
        << out.error().message;
  }
  if (c.wholeBody != nullptr) {
    const Response* r = out ? &*out : out.error().partial ? &*out.error().partial : nullptr;
    ASSERT_NE(r, nullptr) << show(out);
    EXPECT_TRUE(r->body == *c.wholeBody) << r->body.size() << " bytes, not the expected "
                                         << c.wholeBody->size();
  }
}

using Then = Reply::Then;

const std::string kChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Before: 1\r\n\r\n"
    "5;name=value\r\nhello\r\n1\r\n \r\n00A\r\n0123456789\r\n"
    "0\r\nX-Trailer: t\r\nX-Other: o\r\n\r\n";

const std::string kLargeBody(2000, 'z');

const std::string kAllBytes = [] {
  std::string s(256, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i);
  return s;
}();

const std::string kOneMiB = [] {
  std::string s(1024 * 1024, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('A' + (i * 7) % 53);
  return s;
}();

// Its first 204,800, 200,000 and 100,000 bytes.
const std::string kFirst200K = kOneMiB.substr(0, 204800);
const std::string kFirst195K = kOneMiB.substr(0, 200000);
const std::string kFirst100K = kOneMiB.substr(0, 100000);

// The same MiB in chunks of 37 KiB, the last one shorter.
const std::string kOneMiBChunked = [] {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr size_t kChunk = 37 * 1024;
  for (size_t at = 0; at < kOneMiB.size(); at += kChunk) {
    size_t n = std::min(kChunk, kOneMiB.size() - at);
    std::ostringstream size;
    size << std::hex << n;
    out += size.str() + "\r\n" + kOneMiB.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}();

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(
        AnswerCase{"ContentLengthBody", "200 [Content-Type: text/plain] [Content-Length: 11] hello world",
                   {{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\n"
                     "hello world"}}},
        AnswerCase{"ChunkedBodyWithExtensionsAndTrailers", "200 [Transfer-Encoding: chunked] [X-Before: 1] hello 0123456789", {{kChunked}}},
        AnswerCase{"ChunkedWinsOverContentLength", "200 [Content-Length: 3] [Transfer-Encoding: chunked] four",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "4\r\nfour\r\n0\r\n\r\n"}}},
        AnswerCase{"BodyUntilCloseWithConnectionClose", "200 [Connection: close] read until the end",
                   {{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nread until the end",
                     Then::Close}}},
        AnswerCase{"BodyUntilCloseWithoutConnectionHeader", "200 [X-A: 1] read until the end",
                   {{"HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nread until the end", Then::Close}}},
        AnswerCase{"Http10WithLength", "200 [Content-Length: 3] old",
                   {{"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold", Then::Close}}},
        AnswerCase{"Http10UntilClose", "200 old and long", {{"HTTP/1.0 200 OK\r\n\r\nold and long", Then::Close}}},
        AnswerCase{"ContinueThenFinal", "201 [X-Final: yes] [Content-Length: 2] ok",
                   {{"HTTP/1.1 100 Continue\r\n\r\n"
                     "HTTP/1.1 201 Created\r\nX-Final: yes\r\nContent-Length: 2\r\n\r\nok"}},
                   "POST",
                   "data"},
        AnswerCase{"EarlyHintsThenFinal", "200 [Content-Length: 2] ok",
                   {{"HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
                     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}},
        AnswerCase{"NoContent204", "204 [X-A: 1] ", {{"HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"}}},
        AnswerCase{"NotModified304WithLength", "304 [Etag: \"v1\"] [Content-Length: 100] ",
                   {{"HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 100\r\n\r\n"}}},
        AnswerCase{"HeadAnswerWithLengthButNoBody", "200 [Content-Length: 1234] [X-A: 1] ",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nX-A: 1\r\n\r\n"}},
                   "HEAD"},
        // The answer to a HEAD has no body, whatever its length says; sent
        // with a body of its own, a HEAD goes out as a custom method, and the wait for that body ends at the time limit.
        AnswerCase{"HeadWithABodyAnsweredWithoutBody", "ReadBody after 200 [Content-Length: 2] ",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"}},
                   "HEAD",
                   "x",
                   0,
                   300ms},
        AnswerCase{"ObsFoldContinuationLines", "200 [X-Long: first second third] [Content-Length: 2] ok",
                   {{"HTTP/1.1 200 OK\r\nX-Long: first\r\n  second\r\n\tthird\r\n"
                     "Content-Length: 2\r\n\r\nok"}}},
        AnswerCase{"RepeatedSetCookie", "200 [Set-Cookie: a=1] [X-Middle: m] [Set-Cookie: b=2] [Content-Length: 2] ok",
                   {{"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Middle: m\r\nset-cookie: b=2\r\n"
                     "Content-Length: 2\r\n\r\nok"}}},
        AnswerCase{"HeaderNamesInOddCase", "200 [Content-Type: text/plain] [X-Mixed-Case: v] [Content-Length: 2] ok",
                   {{"HTTP/1.1 200 OK\r\ncontent-TYPE: text/plain\r\nX-MiXeD-cAsE: v\r\n"
                     "CONTENT-LENGTH: 2\r\n\r\nok"}}},
        AnswerCase{"UnusualHeaderLines", "200 [X-Space-Before-Colon: v] [X-Empty: ] [X-Trailing-Blanks: v] [X-No-Space: v] [Content-Length: 2] ok",
                   {{"HTTP/1.1 200 OK\r\nX-Space-Before-Colon : v\r\nX-Empty:\r\n"
                     "X-Trailing-Blanks: v  \t\r\nX-No-Space:v\r\nContent-Length: 2\r\n\r\nok"}}},
        AnswerCase{"LfOnlyLineEndings", "200 [X-A: 1] [Content-Length: 2] ok",
                   {{"HTTP/1.1 200 OK\nX-A: 1\nContent-Length: 2\n\nok"}}},
        AnswerCase{"NoReasonPhrase", "200 [Content-Length: 2] ok", {{"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"}}},
        AnswerCase{"UnusualStatusCode", "599 [Content-Length: 2] ok",
                   {{"HTTP/1.1 599 Whatever It Is\r\nContent-Length: 2\r\n\r\nok"}}},
        AnswerCase{"EmptyBodyWithLengthZero", "200 [Content-Length: 0] ", {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}},
        AnswerCase{"AnswerAfterADelay", "200 [Content-Length: 2] ok", {{kOk, Then::KeepOpen, 200ms}}},
        withBody(AnswerCase{"BinaryBody", "200 [Content-Length: 256] (256 bytes)", {{"HTTP/1.1 200 OK\r\nContent-Length: 256\r\n\r\n" + kAllBytes}}}, kAllBytes),
        withBody(AnswerCase{"OneMiBBody", "200 [Content-Length: 1048576] (1048576 bytes)",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + kOneMiB}}}, kOneMiB),
        withBody(AnswerCase{"OneMiBChunkedBody", "200 [Transfer-Encoding: chunked] (1048576 bytes)", {{kOneMiBChunked}}}, kOneMiB),
        // Large bodies of known length: in pieces, cut short, stalled, and
        // with bytes after them.
        withBody(AnswerCase{"LargeBodyInPieces", "200 [Content-Length: 204800] (204800 bytes)",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: 204800\r\n\r\n" + kOneMiB.substr(0, 70000) +
                     "{PAUSE}" + kOneMiB.substr(70000, 70000) + "{PAUSE}" +
                     kOneMiB.substr(140000, 64800)}}}, kFirst200K),
        withBody(AnswerCase{"LargeBodyCutShort", "ReadBody after 200 [Content-Length: 1048576] (200000 bytes)",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + kOneMiB.substr(0, 100000) +
                     "{PAUSE}" + kOneMiB.substr(100000, 100000),
                     Then::Close}}}, kFirst195K),
        withBody(AnswerCase{"LargeBodyStallsUntilTheTimeLimit", "ReadBody after 200 [Content-Length: 204800] (100000 bytes)",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: 204800\r\n\r\n" + kOneMiB.substr(0, 100000),
                     Then::Hang}},
                   "GET",
                   std::nullopt,
                   0,
                   300ms}, kFirst100K),
        withBody(AnswerCase{"ExcessBytesAfterALargeBody", "200 [Content-Length: 100000] (100000 bytes)",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + kOneMiB.substr(0, 100000) +
                     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale"}}}, kFirst100K),
        AnswerCase{"ContentEncodingNotDecoded", "200 [Content-Encoding: gzip] [Content-Length: 4] \\x1f\\x8b\\x08\\x00",
                   {{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n"
                     "\x1f\x8b\x08\x00"s}}},
        withUnsupportedCoding(
            AnswerCase{"GzipTransferCodingBeforeChunked", "ReadBody after 200 [Transfer-Encoding: gzip, chunked] ",
                       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                         "4\r\nabcd\r\n0\r\n\r\n"}}}),
        AnswerCase{"ExcessBytesAfterTheBody", "200 [Content-Length: 2] ok",
                   {{kOk + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale"}}},
        AnswerCase{"BlanksAroundContentLength", "200 [Content-Length: 2] ok",
                   {{"HTTP/1.1 200 OK\r\nContent-Length:   2  \r\n\r\nok"}}},
        // Two lengths leave it open where the answer ends: refused.
        withFault(AnswerCase{"TwoDifferentContentLengths", "Exchange",
                             {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nokk",
                               Then::Close}}},
                  "two different Content-Length values"),
        withFault(AnswerCase{"DifferentContentLengthsInOneField", "Exchange",
                             {{"HTTP/1.1 200 OK\r\nContent-Length: 3, 2\r\n\r\nokk", Then::Close}}},
                  "two different Content-Length values"),
        withFault(AnswerCase{"DifferentContentLengthsAfterAnEqualPair", "Exchange",
                             {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n"
                               "Content-Length: 20\r\n\r\nok", Then::Close}}},
                  "two different Content-Length values"),
        AnswerCase{"TwoEqualContentLengths", "200 [Content-Length: 2] [Content-Length: 2] ok",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok"}}},
        AnswerCase{"ChunkedWinsOverDifferentContentLengths",
                   "200 [Content-Length: 3] [Content-Length: 9] [Transfer-Encoding: chunked] four",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 9\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n4\r\nfour\r\n0\r\n\r\n"}}},
        AnswerCase{"ContentLengthNotANumber", "Exchange",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nok", Then::Close}}},
        AnswerCase{"NegativeContentLength", "Exchange",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nok", Then::Close}}},
        AnswerCase{"MalformedChunkSize", "ReadBody after 200 [Transfer-Encoding: chunked] ",
                   {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
                     Then::Close}}},
        AnswerCase{"HeaderLineWithoutColon", "Exchange",
                   {{"HTTP/1.1 200 OK\r\nNoColonHere\r\nContent-Length: 2\r\n\r\nok"}}},
        AnswerCase{"NulByteInAHeader", "Exchange",
                   {{"HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 2\r\n\r\nok"s}}},
        AnswerCase{"HeaderLargerThan100KiB", "Exchange",
                   {{"HTTP/1.1 200 OK\r\nX-Big: " + std::string(110 * 1024, 'h') +
                     "\r\nContent-Length: 2\r\n\r\nok"}}},
        AnswerCase{"TwoDigitStatusCode", "Exchange",
                   {{"HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok", Then::Close}}},
        AnswerCase{"Http2VersionInTheStatusLine", "200 [Content-Length: 2] ok",
                   {{"HTTP/2 200\r\nContent-Length: 2\r\n\r\nok", Then::Close}}},
        AnswerCase{"LowerCaseVersion", "200 [Content-Length: 2] ok",
                   {{"http/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Then::Close}}},
        AnswerCase{"TwoContinuesThenFinal", "200 [Content-Length: 2] ok",
                   {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n" + kOk}}},
        AnswerCase{"AnswerInPiecesSplitEverywhere", "200 [X-A: 1] [Content-Length: 11] hello world",
                   {{"HTT{PAUSE}P/1.1 2{PAUSE}00 OK\r{PAUSE}\nX-A: {PAUSE}1\r\nContent-Le{PAUSE}ngth: "
                     "1{PAUSE}1\r\n\r{PAUSE}\nhello{PAUSE} world"}}},
        AnswerCase{"ChunkedInPiecesSplitEverywhere", "200 [Transfer-Encoding: chunked] 0123456789abcdefok",
                   {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{PAUSE}"
                     "1{PAUSE}0\r{PAUSE}\n0123456{PAUSE}789abcdef\r{PAUSE}\n2;x{PAUSE}=1\r\n"
                     "ok{PAUSE}\r\n0{PAUSE}\r\nX-T: {PAUSE}t\r\n{PAUSE}\r\n"}}},
        AnswerCase{"ContinueInPieces", "200 [Content-Length: 2] ok",
                   {{"HTTP/1.1 100 Continue\r\n{PAUSE}\r\n{PAUSE}HTTP/1.1 200 OK\r\n"
                     "Content-Length: 2\r\n\r\n{PAUSE}ok"}},
                   "POST",
                   "data"},
        AnswerCase{"BodyUntilCloseInPieces", "200 first second third",
                   {{"HTTP/1.1 200 OK\r\n\r\nfirst{PAUSE} second{PAUSE} third", Then::Close}}},
        AnswerCase{"BodyOverTheLimitInPieces", "ReadBody after 200 [Content-Length: 20] 01234567",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567{PAUSE}89abcdefghij"}},
                   "GET",
                   std::nullopt,
                   10},
        AnswerCase{"ChunkedBodyOverTheLimitInPieces", "ReadBody after 200 [Transfer-Encoding: chunked] 01234567",
                   {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "8\r\n01234567\r\n{PAUSE}C\r\n89abcdefghij\r\n0\r\n\r\n"}},
                   "GET",
                   std::nullopt,
                   10},
        AnswerCase{"TimeLimitAfterSomePieces", "ReadBody after 200 [Transfer-Encoding: chunked] abcdef",
                   {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n{PAUSE}"
                     "3\r\ndef\r\n",
                     Then::Hang}},
                   "GET",
                   std::nullopt,
                   0,
                   300ms},
        AnswerCase{"BodyCutShort", "ReadBody after 500 [X-Kind: cut] [Content-Length: 100] 0123456789",
                   {{"HTTP/1.1 500 Internal Server Error\r\nX-Kind: cut\r\nContent-Length: 100\r\n"
                     "\r\n0123456789",
                     Then::Close}}},
        AnswerCase{"ChunkedBodyCutShort", "ReadBody after 200 [Transfer-Encoding: chunked] hellowor",
                   {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nwor",
                     Then::Close}}},
        AnswerCase{"HeadersCutShort", "Exchange",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Hal", Then::Close}}},
        // Cut by the close before the headers ended and before any length
        // was announced: today libcurl hands these over as complete answers
        // with an empty body; the client does not (see CutHeadersTest).
        AnswerCase{"HeadersCutBeforeTheLength", "Exchange",
                   {{"HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Le", Then::Close}}},
        AnswerCase{"OnlyTheStatusLine", "Exchange", {{"HTTP/1.1 200 OK\r\n", Then::Close}}},
        AnswerCase{"StatusLineCut", "Exchange", {{"HTTP/1.1 20", Then::Close}}},
        AnswerCase{"NoAnswerOnAFreshConnection", "Exchange", {{"", Then::Close}}},
        AnswerCase{"GarbageInsteadOfAStatusLine", "Exchange",
                   {{"garbage\r\n\r\nmore garbage", Then::Close}}},
        AnswerCase{"BodyStallsUntilTheTimeLimit", "ReadBody after 200 [Content-Length: 10] 01234",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", Then::Hang}},
                   "GET",
                   std::nullopt,
                   0,
                   300ms},
        AnswerCase{"RedirectRelativeLocation", "200 [X-Hop: 2] [Content-Length: 5] final",
                   {{"HTTP/1.1 301 Moved Permanently\r\nLocation: /second?x=1\r\n"
                     "Content-Length: 5\r\n\r\nmoved"},
                    {"HTTP/1.1 200 OK\r\nX-Hop: 2\r\nContent-Length: 5\r\n\r\nfinal"}}},
        AnswerCase{"RedirectAbsoluteLocation", "200 [Content-Length: 5] final",
                   {{"HTTP/1.1 302 Found\r\nLocation: {BASE}/second\r\nContent-Length: 0\r\n\r\n"},
                    {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal"}}},
        AnswerCase{"RedirectSeeOtherTurnsPostIntoGet", "200 [Content-Length: 2] ok",
                   {{"HTTP/1.1 303 See Other\r\nLocation: /second\r\nContent-Length: 0\r\n\r\n"},
                    {kOk}},
                   "POST",
                   "payload"},
        AnswerCase{"RedirectTemporaryRepeatsPost", "200 [Content-Length: 2] ok",
                   {{"HTTP/1.1 307 Temporary Redirect\r\nLocation: /second\r\n"
                     "Content-Length: 0\r\n\r\n"},
                    {kOk}},
                   "POST",
                   "payload"},
        AnswerCase{"RedirectWithConnectionClose", "200 [Content-Length: 2] ok",
                   {{"HTTP/1.1 301 Moved Permanently\r\nLocation: /second\r\nConnection: close\r\n"
                     "Content-Length: 0\r\n\r\n",
                     Then::Close},
                    {kOk}}},
        failingOn(AnswerCase{"RedirectLoopStopsAfterTen", "Exchange",
                             std::vector<Reply>(12, Reply{"HTTP/1.1 302 Found\r\nLocation: /again\r\n"
                                                          "Content-Length: 0\r\n\r\n"})},
                  "/again"),
        AnswerCase{"BodyLargerThanTheLimit", "ReadBody after 200 [Content-Length: 2000] ",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + kLargeBody}},
                   "GET",
                   std::nullopt,
                   1000},
        AnswerCase{"ChunkedBodyLargerThanTheLimit", "ReadBody after 200 [Transfer-Encoding: chunked] ",
                   {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7D0\r\n" + kLargeBody +
                     "\r\n0\r\n\r\n"}},
                   "GET",
                   std::nullopt,
                   1000},
        withBody(AnswerCase{"BodyExactlyAtTheLimit", "200 [Content-Length: 2000] (2000 bytes)",
                   {{"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + kLargeBody}},
                   "GET",
                   std::nullopt,
                   2000}, kLargeBody)),
    [](const auto& testInfo) { return testInfo.param.name; });

// --- 3. Keep-alive -------------------------------------------------------

// Several requests in turn to one server: what happens to a connection
// after an answer decides where the next request goes.
struct SequenceCase {
  SequenceCase(std::string n, std::string w, std::vector<std::string> m, std::vector<Reply> r,
               Duration t = 5s, size_t limit = 0)
      : name(std::move(n)), want(std::move(w)), methods(std::move(m)), replies(std::move(r)),
        timeout(t), maxBodyBytes(limit) {}

  std::string name;
  // For each request the server received, the connection it came on and
  // its request line; then for each request sent, the summary of its
  // outcome; all joined by " / ".
  std::string want;
  // The methods of the requests sent one after the other, to "/1", "/2"...
  std::vector<std::string> methods;
  // Given to each request the server receives, in turn.
  std::vector<Reply> replies;
  Duration timeout = 5s;
  size_t maxBodyBytes = 0;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

using SequenceTest = ::testing::TestWithParam<SequenceCase>;

TEST_P(SequenceTest, UsesConnectionsSo) {
  const auto& c = GetParam();
  RawServer server([&](const Seen&, size_t index) {
    return index < c.replies.size() ? c.replies[index] : Reply{"", Reply::Then::Close};
  });
  std::vector<std::string> parts;
  std::vector<Outcome> outcomes;
  for (size_t i = 0; i < c.methods.size(); ++i) {
    Request req;
    req.method = c.methods[i];
    req.url = server.base() + "/" + std::to_string(i + 1);
    req.timeout = c.timeout;
    req.maxBodyBytes = c.maxBodyBytes;
    if (req.method == "POST") req.body = "body " + std::to_string(i + 1);
    outcomes.push_back(perform(req));
  }
  for (const auto& s : server.seen())
    parts.push_back(std::to_string(s.connection) + " " + s.bytes.substr(0, s.bytes.find("\r\n")));
  for (const auto& o : outcomes) parts.push_back(summary(o));
  std::string got;
  for (const auto& p : parts) got += (got.empty() ? "" : " / ") + p;
  EXPECT_EQ(got, c.want) << show(server.seen());
}

const std::string kFresh = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh";

INSTANTIATE_TEST_SUITE_P(
    Sequences, SequenceTest,
    ::testing::Values(
        SequenceCase{"KeepAlive",
                     "1 GET /1 HTTP/1.1 / "
                     "1 POST /2 HTTP/1.1 / "
                     "1 DELETE /3 HTTP/1.1 / "
                     "200 [Content-Length: 2] ok / "
                     "200 [Content-Length: 2] ok / "
                     "200 [Content-Length: 2] ok", {"GET", "POST", "DELETE"}, {{kOk}, {kOk}, {kOk}}},
        SequenceCase{"ConnectionClose",
                     "1 GET /1 HTTP/1.1 / "
                     "2 GET /2 HTTP/1.1 / "
                     "200 [Connection: close] [Content-Length: 2] ok / "
                     "200 [Content-Length: 5] fresh",
                     {"GET", "GET"},
                     {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
                       Then::Close},
                      {kFresh}}},
        // The server says close but keeps the connection open: the client
        // must not send on it again.
        SequenceCase{"ConnectionCloseButLeftOpen",
                     "1 GET /1 HTTP/1.1 / "
                     "2 GET /2 HTTP/1.1 / "
                     "200 [Connection: close] [Content-Length: 2] ok / "
                     "200 [Content-Length: 5] fresh",
                     {"GET", "GET"},
                     {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
                      {kFresh}}},
        SequenceCase{"Http10WithoutKeepAlive",
                     "1 GET /1 HTTP/1.1 / "
                     "2 GET /2 HTTP/1.1 / "
                     "200 [Content-Length: 2] ok / "
                     "200 [Content-Length: 5] fresh",
                     {"GET", "GET"},
                     {{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, {kFresh}}},
        SequenceCase{"Http10WithKeepAlive",
                     "1 GET /1 HTTP/1.1 / "
                     "1 GET /2 HTTP/1.0 / "
                     "200 [Connection: Keep-Alive] [Content-Length: 2] ok / "
                     "200 [Content-Length: 5] fresh",
                     {"GET", "GET"},
                     {{"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok"},
                      {kFresh}}},
        SequenceCase{"ClosedWhileIdle",
                     "1 GET /1 HTTP/1.1 / "
                     "2 GET /2 HTTP/1.1 / "
                     "200 [Content-Length: 2] ok / "
                     "200 [Content-Length: 5] fresh", {"GET", "GET"}, {{kOk, Then::Close}, {kFresh}}},
        SequenceCase{"ReusedConnectionClosedWithoutAnswer",
                     "1 GET /1 HTTP/1.1 / "
                     "1 GET /2 HTTP/1.1 / "
                     "2 GET /2 HTTP/1.1 / "
                     "200 [Content-Length: 2] ok / "
                     "200 [Content-Length: 5] fresh",
                     {"GET", "GET"},
                     {{kOk}, {"", Then::Close}, {kFresh}}},
        // Sent on the pooled connection, and not again when that closes.
        SequenceCase{"ReusedConnectionClosedWithoutAnswerToAPost",
                     "1 GET /1 HTTP/1.1 / "
                     "1 POST /2 HTTP/1.1 / "
                     "200 [Content-Length: 2] ok / "
                     "Exchange",
                     {"GET", "POST"},
                     {{kOk}, {"", Then::Close}, {kFresh}}},
        SequenceCase{"ReusedConnectionClosedTwiceWithoutAnswer",
                     "1 GET /1 HTTP/1.1 / "
                     "1 GET /2 HTTP/1.1 / "
                     "2 GET /2 HTTP/1.1 / "
                     "200 [Content-Length: 2] ok / "
                     "Exchange",
                     {"GET", "GET"},
                     {{kOk}, {"", Then::Close}, {"", Then::Close}, {kFresh}}},
        SequenceCase{"ReusedConnectionCutInTheHeaders",
                     "1 GET /1 HTTP/1.1 / "
                     "1 GET /2 HTTP/1.1 / "
                     "200 [Content-Length: 2] ok / "
                     "Exchange",
                     {"GET", "GET"},
                     {{kOk}, {"HTTP/1.1 200 OK\r\nContent-Le", Then::Close}, {kFresh}}},
        SequenceCase{"ExcessBytesAfterTheBody",
                     "1 GET /1 HTTP/1.1 / "
                     "2 GET /2 HTTP/1.1 / "
                     "200 [Content-Length: 2] ok / "
                     "200 [Content-Length: 5] fresh",
                     {"GET", "GET"},
                     {{kOk + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale"}, {kFresh}}},
        SequenceCase{"HeadThenGet",
                     "1 HEAD /1 HTTP/1.1 / "
                     "1 GET /2 HTTP/1.1 / "
                     "200 [Content-Length: 5]  / "
                     "200 [Content-Length: 5] fresh",
                     {"HEAD", "GET"},
                     {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, {kFresh}}},
        SequenceCase{"NotModifiedThenGet",
                     "1 GET /1 HTTP/1.1 / "
                     "1 GET /2 HTTP/1.1 / "
                     "304 [Content-Length: 5]  / "
                     "200 [Content-Length: 5] fresh",
                     {"GET", "GET"},
                     {{"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"}, {kFresh}}},
        SequenceCase{"NoContentThenGet",
                     "1 GET /1 HTTP/1.1 / "
                     "1 GET /2 HTTP/1.1 / "
                     "204  / "
                     "200 [Content-Length: 5] fresh",
                     {"GET", "GET"},
                     {{"HTTP/1.1 204 No Content\r\n\r\n"}, {kFresh}}},
        SequenceCase{"ContinueThenGet",
                     "1 POST /1 HTTP/1.1 / "
                     "1 GET /2 HTTP/1.1 / "
                     "200 [Content-Length: 2] ok / "
                     "200 [Content-Length: 5] fresh",
                     {"POST", "GET"},
                     {{"HTTP/1.1 100 Continue\r\n\r\n" + kOk}, {kFresh}}},
        SequenceCase{"ChunkedThenGet",
                     "1 GET /1 HTTP/1.1 / "
                     "1 GET /2 HTTP/1.1 / "
                     "200 [Transfer-Encoding: chunked] [X-Before: 1] hello 0123456789 / "
                     "200 [Content-Length: 5] fresh", {"GET", "GET"}, {{kChunked}, {kFresh}}},
        SequenceCase{"RedirectThenGet",
                     "1 GET /1 HTTP/1.1 / "
                     "1 GET /elsewhere HTTP/1.1 / "
                     "1 GET /2 HTTP/1.1 / "
                     "200 [Content-Length: 2] ok / "
                     "200 [Content-Length: 5] fresh",
                     {"GET", "GET"},
                     {{"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 3\r\n\r\nabc"},
                      {kOk},
                      {kFresh}}},
        // Each hop of a redirect is a request of its own: a POST that a 307
        // sends on is sent once more, as the answer asks, on the same
        // connection.
        SequenceCase{"PostRedirectedWith307ThenPost",
                     "1 POST /1 HTTP/1.1 / "
                     "1 POST /elsewhere HTTP/1.1 / "
                     "1 POST /2 HTTP/1.1 / "
                     "200 [Content-Length: 2] ok / "
                     "200 [Content-Length: 5] fresh",
                     {"POST", "POST"},
                     {{"HTTP/1.1 307 Temporary Redirect\r\nLocation: /elsewhere\r\n"
                       "Content-Length: 0\r\n\r\n"},
                      {kOk},
                      {kFresh}}},
        SequenceCase{"BodyOverTheLimitThenGet",
                     "1 GET /1 HTTP/1.1 / "
                     "2 GET /2 HTTP/1.1 / "
                     "ReadBody after 200 [Content-Length: 2000]  / "
                     "200 [Content-Length: 5] fresh",
                     {"GET", "GET"},
                     {{"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + kLargeBody}, {kFresh}},
                     5s,
                     1000},
        SequenceCase{"TimeLimitInTheBodyThenGet",
                     "1 GET /1 HTTP/1.1 / "
                     "2 GET /2 HTTP/1.1 / "
                     "ReadBody after 200 [Content-Length: 10] 01234 / "
                     "200 [Content-Length: 5] fresh",
                     {"GET", "GET"},
                     {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234", Then::KeepOpen},
                      {kFresh}},
                     300ms},
        SequenceCase{"GarbageThenGet",
                     "1 GET /1 HTTP/1.1 / "
                     "2 GET /2 HTTP/1.1 / "
                     "Exchange / "
                     "200 [Content-Length: 5] fresh",
                     {"GET", "GET"},
                     {{"garbage\r\n\r\n"}, {kFresh}}}),
    [](const auto& testInfo) { return testInfo.param.name; });




class KeepAliveTest : public ::testing::Test {
 protected:
  static Outcome get(const RawServer& server, const std::string& path,
                     Duration timeout = 5s) {
    Request req;
    req.url = server.base() + path;
    req.timeout = timeout;
    return perform(req);
  }
};

TEST_F(KeepAliveTest, SequentialRequestsShareOneConnection) {
  RawServer server([](const Seen&, size_t) { return Reply{kOk}; });
  for (int i = 0; i < 3; ++i) {
    auto out = get(server, "/n/" + std::to_string(i));
    ASSERT_TRUE(out) << show(out);
    EXPECT_EQ(out->body, "ok");
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u) << show(seen);
  for (const auto& s : seen) EXPECT_EQ(s.connection, 1u) << show(seen);
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(KeepAliveTest, ConnectionCloseAnswerMakesTheNextRequestOpenANewConnection) {
  RawServer server([](const Seen&, size_t index) {
    if (index == 0)
      return Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nfirst",
                   Then::Close};
    return Reply{kOk};
  });
  auto first = get(server, "/1");
  ASSERT_TRUE(first) << show(first);
  EXPECT_EQ(first->body, "first");
  auto second = get(server, "/2");
  ASSERT_TRUE(second) << show(second);
  EXPECT_EQ(second->body, "ok");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u) << show(seen);
  EXPECT_EQ(seen[0].connection, 1u);
  EXPECT_EQ(seen[1].connection, 2u);
}

// An answer refused for its framing leaves nothing behind on a connection
// that could be read as the next answer: the next request goes on a new one.
TEST_F(KeepAliveTest, AnswerWithTwoLengthsIsRefusedAndItsConnectionNotReused) {
  RawServer server([](const Seen&, size_t index) {
    if (index == 0)
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 7\r\n\r\nokstale"};
    return Reply{kOk};
  });
  auto first = get(server, "/1");
  ASSERT_FALSE(first) << show(first);
  EXPECT_EQ(first.error().kind, FailureKind::Exchange);
  EXPECT_NE(first.error().message.find("two different Content-Length values"), std::string::npos)
      << first.error().message;
  auto second = get(server, "/2");
  ASSERT_TRUE(second) << show(second);
  EXPECT_EQ(second->body, "ok");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u) << show(seen);
  EXPECT_EQ(seen[1].connection, 2u) << show(seen);
}

// The client must not send a second request on an HTTP/1.0 connection that
// did not say keep-alive, even while the server keeps it open (a 1.0 server
// would never read it).
TEST_F(KeepAliveTest, Http10AnswerWithoutKeepAliveIsNotReused) {
  RawServer server([](const Seen&, size_t index) {
    if (index == 0) return Reply{"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold"};
    return Reply{kOk};
  });
  auto first = get(server, "/1");
  ASSERT_TRUE(first) << show(first);
  EXPECT_EQ(first->body, "old");
  auto second = get(server, "/2");
  ASSERT_TRUE(second) << show(second);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u) << show(seen);
  EXPECT_EQ(seen[1].connection, 2u) << show(seen);
}

TEST_F(KeepAliveTest, Http10AnswerWithKeepAliveIsReused) {
  RawServer server([](const Seen&, size_t) {
    return Reply{"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"};
  });
  for (int i = 0; i < 2; ++i) {
    auto out = get(server, "/" + std::to_string(i));
    ASSERT_TRUE(out) << show(out);
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u) << show(seen);
  EXPECT_EQ(seen[1].connection, 1u) << show(seen);
}

// The server closes the pooled connection while it is idle. Whether the
// client notices before reusing it or only when the request fails with
// nothing received, the request must succeed and be answered exactly once.
TEST_F(KeepAliveTest, ConnectionClosedWhileIdleIsReplacedByANewOne) {
  RawServer server([](const Seen&, size_t index) {
    return Reply{index == 0 ? kOk : "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond",
                 index == 0 ? Then::Close : Then::KeepOpen};
  });
  auto first = get(server, "/1");
  ASSERT_TRUE(first) << show(first);
  ASSERT_TRUE(server.waitClosed(1, 2s));
  auto second = get(server, "/2");
  ASSERT_TRUE(second) << show(second);
  EXPECT_EQ(second->body, "second");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u) << show(seen);
  EXPECT_EQ(seen[1].connection, 2u) << show(seen);
}

// The race a pool cannot avoid: the request goes out on a pooled connection
// that the server then closes without a word. Nothing was received, so the
// request is sent once more on a new connection.
TEST_F(KeepAliveTest, ReusedConnectionClosedWithoutAnswerIsRetriedOnANewOne) {
  RawServer server([](const Seen& s, size_t) {
    if (s.connection == 1 && s.bytes.starts_with("GET /2 ")) return Reply{"", Then::Close};
    return Reply{kOk};
  });
  ASSERT_TRUE(get(server, "/1"));
  auto second = get(server, "/2");
  ASSERT_TRUE(second) << show(second);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u) << show(seen);
  EXPECT_EQ(seen[1].connection, 1u);
  EXPECT_EQ(seen[2].connection, 2u);
  EXPECT_EQ(seen[2].bytes, seen[1].bytes);
}

// An answer that began on a reused connection is not repeated: a cut body
// is the caller's failure, not a reason to send the request again.
TEST_F(KeepAliveTest, ReusedConnectionCutAfterTheHeadersIsNotRetried) {
  RawServer server([](const Seen& s, size_t) {
    if (s.bytes.starts_with("GET /2 "))
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n012", Then::Close};
    return Reply{kOk};
  });
  ASSERT_TRUE(get(server, "/1"));
  auto second = get(server, "/2");
  ASSERT_FALSE(second) << show(second);
  EXPECT_EQ(second.error().kind, FailureKind::ReadBody) << show(second);
  ASSERT_TRUE(second.error().partial);
  EXPECT_EQ(second.error().partial->body, "012");
  EXPECT_EQ(server.seen().size(), 2u) << show(server.seen());
}

TEST_F(KeepAliveTest, TimeLimitAgainstASilentServer) {
  RawServer server([](const Seen&, size_t) { return Reply{"", Then::Hang}; });
  std::string url = server.base() + "/silent";
  auto out = get(server, "/silent", 300ms);
  ASSERT_FALSE(out) << show(out);
  EXPECT_EQ(out.error().kind, FailureKind::Exchange);
  EXPECT_TRUE(out.error().message.starts_with(describePrefix("GET", url))) << out.error().message;
  EXPECT_NE(out.error().message.find("Timeout was reached"), std::string::npos)
      << out.error().message;
  EXPECT_EQ(server.seen().size(), 1u);
}

// A time limit ends a waiting exchange, and the connection it was on is not
// handed to the next request (its answer could still arrive there).
TEST_F(KeepAliveTest, ConnectionOfATimedOutExchangeIsNotReused) {
  RawServer server([](const Seen&, size_t index) {
    if (index == 0) return Reply{kOk, Then::KeepOpen, 1s};
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"};
  });
  auto first = get(server, "/slow", 200ms);
  ASSERT_FALSE(first) << show(first);
  auto second = get(server, "/next");
  ASSERT_TRUE(second) << show(second);
  EXPECT_EQ(second->body, "second");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u) << show(seen);
  EXPECT_EQ(seen[1].connection, 2u) << show(seen);
}

// Requests in flight together each need a connection of their own (one
// HTTP/1.1 connection carries one exchange at a time); afterwards the pool
// holds them all and later requests open none.
TEST_F(KeepAliveTest, ConcurrentRequestsOpenOneConnectionEachAndLeaveThemPooled) {
  constexpr size_t kInFlight = 4;
  RawServer server([](const Seen&, size_t index) {
    return index < kInFlight ? Reply{kOk, Then::KeepOpen, 150ms} : Reply{kOk};
  });
  std::vector<std::future<Outcome>> together;
  for (size_t i = 0; i < kInFlight; ++i)
    together.push_back(std::async(std::launch::async, [&server, i] {
      return get(server, "/together/" + std::to_string(i));
    }));
  for (auto& f : together) {
    auto out = f.get();
    EXPECT_TRUE(out) << show(out);
  }
  EXPECT_EQ(server.accepted(), kInFlight);
  for (size_t i = 0; i < kInFlight; ++i) {
    auto out = get(server, "/after/" + std::to_string(i));
    ASSERT_TRUE(out) << show(out);
  }
  EXPECT_EQ(server.accepted(), kInFlight) << show(server.seen());
  EXPECT_EQ(server.seen().size(), 2 * kInFlight);
}

// --- 4. No answer belongs to another request --------------------------------

// A terminal that sends something more on a connection 50 ms after each
// answer, while the connection lies idle in the pool: a second answer, the
// body of a HEAD answer that should have had none, or an unrequested "408"
// before it closes. Requests follow each other 200 ms apart. Whatever came
// on the idle connection ends it: each request gets its own answer, on a
// fresh connection, and is sent once.
struct LateBytesCase {
  std::string name;
  std::string host;  // how the URL names the terminal
  std::string method;
  std::string late;  // sent 50 ms after each answer
  Then then = Then::KeepOpen;
};

void PrintTo(const LateBytesCase& c, std::ostream* os) { *os << c.name; }

using LateBytesTest = ::testing::TestWithParam<LateBytesCase>;

TEST_P(LateBytesTest, EndTheIdleConnection) {
  const auto& c = GetParam();
  constexpr size_t kRequests = 8;
  RawServer server([&](const Seen& s, size_t) {
    // The answer names the request it answers.
    std::string target = s.bytes.substr(0, s.bytes.find(" HTTP/"));
    target = target.substr(target.find(' ') + 1);
    Reply r{"HTTP/1.1 200 OK\r\nX-Answers: " + target + "\r\nContent-Length: " +
                std::to_string(target.size()) + "\r\n\r\n" + (c.method == "HEAD" ? "" : target) +
                "{PAUSE}" + c.late,
            c.then};
    r.pause = 50ms;
    return r;
  });
  for (size_t i = 0; i < kRequests; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    if (i > 0) std::this_thread::sleep_for(200ms);
    Request req;
    req.method = c.method;
    const std::string target = "/r/" + std::to_string(i);
    req.url = "http://" + c.host + ":" + std::to_string(server.port()) + target;
    req.timeout = 5s;
    Outcome out = perform(req);
    ASSERT_TRUE(out) << show(out);
    EXPECT_EQ(out->status, 200) << show(out);
    ASSERT_FALSE(out->headers.empty()) << show(out);
    EXPECT_EQ(out->headers.front(), (std::pair<std::string, std::string>{"X-Answers", target}))
        << show(out);
    EXPECT_EQ(out->body, c.method == "HEAD" ? "" : target) << show(out);
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), kRequests) << show(seen);
  for (size_t i = 0; i < kRequests; ++i) EXPECT_EQ(seen[i].connection, i + 1) << show(seen);
}

const std::string kLateAnswer =
    "HTTP/1.1 200 OK\r\nX-Answers: none\r\nContent-Length: 5\r\n\r\nextra";
const std::string kUnrequestedTimeout =
    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Pool, LateBytesTest,
    ::testing::Values(LateBytesCase{"ExtraAnswerByAddress", "127.0.0.1", "GET", kLateAnswer},
                      LateBytesCase{"ExtraAnswerByName", "localhost", "GET", kLateAnswer},
                      LateBytesCase{"LateHeadBody", "127.0.0.1", "HEAD", "/r/0"},
                      LateBytesCase{"LateHeadBodyByName", "localhost", "HEAD", "/r/0"},
                      LateBytesCase{"UnrequestedTimeoutThenClose", "127.0.0.1", "GET",
                                    kUnrequestedTimeout, Then::Close},
                      LateBytesCase{"UnrequestedTimeoutLeftOpen", "localhost", "GET",
                                    kUnrequestedTimeout},
                      LateBytesCase{"ExtraAnswerAfterAPost", "127.0.0.1", "POST", kLateAnswer},
                      LateBytesCase{"UnrequestedTimeoutAfterAPost", "localhost", "POST",
                                    kUnrequestedTimeout, Then::Close}),
    [](const auto& testInfo) { return testInfo.param.name; });

// --- 5. A request that may change something is sent once ---------------------

// The terminal closes a connection without a word when the second request
// arrives on it, and answers anything else. Every request goes on the
// pooled connection. One that may be repeated is sent once more on a fresh
// connection; any other is sent once, fails with a text that says it may
// have been acted on, and the next request is answered.
struct CloseWithoutAnswerCase {
  std::string name;
  std::string method;
  Headers headers;
  std::optional<std::string> body;
  bool repeatable = false;
};

void PrintTo(const CloseWithoutAnswerCase& c, std::ostream* os) { *os << c.name; }

using CloseWithoutAnswerTest = ::testing::TestWithParam<CloseWithoutAnswerCase>;

TEST_P(CloseWithoutAnswerTest, RepeatsOnlyWhatMayBeRepeated) {
  const auto& c = GetParam();
  RawServer server([](const Seen&, size_t index) {
    return index == 1 ? Reply{"", Then::Close} : Reply{kOk};
  });
  Request first;
  first.url = server.base() + "/1";
  first.timeout = 5s;
  ASSERT_TRUE(perform(first));
  Request req;
  req.method = c.method;
  req.url = server.base() + "/2";
  req.headers = c.headers;
  req.body = c.body;
  req.timeout = 5s;
  Outcome out = perform(req);
  auto seen = server.seen();
  const std::string sent = c.method + " /2 ";
  EXPECT_EQ(std::ranges::count_if(seen, [&](const Seen& s) { return s.bytes.starts_with(sent); }),
            c.repeatable ? 2 : 1)
      << show(seen);
  Request next;
  next.url = server.base() + "/3";
  next.timeout = 5s;
  Outcome after = perform(next);
  EXPECT_TRUE(after) << show(after);
  if (c.repeatable) {
    ASSERT_TRUE(out) << show(out);
    EXPECT_EQ(out->status, 200);
    ASSERT_EQ(seen.size(), 3u) << show(seen);
    EXPECT_EQ(seen[1].connection, 1u) << show(seen);
    EXPECT_EQ(seen[2].connection, 2u) << show(seen);
    EXPECT_EQ(seen[2].bytes, seen[1].bytes);
  } else {
    ASSERT_FALSE(out) << show(out);
    EXPECT_EQ(out.error().kind, FailureKind::Exchange);
    EXPECT_EQ(out.error().message,
              "connection closed before an answer (request may have reached the terminal)");
    ASSERT_EQ(seen.size(), 2u) << show(seen);
    EXPECT_EQ(seen[1].connection, 1u) << "did not go on the pooled connection: " << show(seen);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, CloseWithoutAnswerTest,
    ::testing::Values(
        CloseWithoutAnswerCase{"Get", "GET", {}, std::nullopt, true},
        CloseWithoutAnswerCase{"Head", "HEAD", {}, std::nullopt, true},
        CloseWithoutAnswerCase{"Options", "OPTIONS", {}, std::nullopt, true},
        CloseWithoutAnswerCase{"Trace", "TRACE", {}, std::nullopt, true},
        CloseWithoutAnswerCase{"GetWithBody", "GET", {}, "q", true},
        CloseWithoutAnswerCase{"PostWithIdempotencyKey", "POST",
                               {{"idempotency-key", "sale-17"}}, "{}", true},
        CloseWithoutAnswerCase{"Post64KiBWithIdempotencyKey", "POST",
                               {{"Idempotency-Key", "sale-18"}}, std::string(64 * 1024, 'p'),
                               true},
        CloseWithoutAnswerCase{"Post", "POST", {}, "{\"amount\":100}", false},
        CloseWithoutAnswerCase{"PostWithoutBody", "POST", {}, std::nullopt, false},
        CloseWithoutAnswerCase{"Post64KiB", "POST", {}, std::string(64 * 1024, 'p'), false},
        CloseWithoutAnswerCase{"Put", "PUT", {}, "{}", false},
        CloseWithoutAnswerCase{"Patch", "PATCH", {}, "{}", false},
        CloseWithoutAnswerCase{"Delete", "DELETE", {}, std::nullopt, false},
        CloseWithoutAnswerCase{"LowerCaseGet", "get", {}, std::nullopt, false},
        CloseWithoutAnswerCase{"PostWithAnotherHeader", "POST", {{"X-Request-Id", "1"}}, "{}",
                               false}),
    [](const auto& testInfo) { return testInfo.param.name; });

// A request that is sent at most once still goes on pooled connections,
// whatever its method, body or headers.
struct PooledCase {
  std::string name;
  std::string method;
  Headers headers;
  std::optional<std::string> body;
};

void PrintTo(const PooledCase& c, std::ostream* os) { *os << c.name; }

using PooledTest = ::testing::TestWithParam<PooledCase>;

Request pooledRequest(const PooledCase& c, const RawServer& server, const std::string& path) {
  Request req;
  req.method = c.method;
  req.url = server.base() + path;
  req.headers = c.headers;
  req.body = c.body;
  req.timeout = 5s;
  return req;
}

// Every request arrived whole: its body is the caller's.
void expectWhole(const PooledCase& c, const std::vector<Seen>& seen) {
  if (!c.body) return;
  for (const auto& s : seen)
    EXPECT_TRUE(s.bytes.ends_with("\r\n\r\n" + *c.body)) << show(seen);
}

TEST_P(PooledTest, RequestsInTurnShareOneConnection) {
  const auto& c = GetParam();
  constexpr size_t kRequests = 5;
  RawServer server([](const Seen&, size_t) { return Reply{kOk}; });
  for (size_t i = 0; i < kRequests; ++i) {
    Outcome out = perform(pooledRequest(c, server, "/" + std::to_string(i)));
    ASSERT_TRUE(out) << show(out);
    EXPECT_EQ(out->body, "ok");
  }
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), kRequests) << show(seen);
  for (const auto& s : seen) EXPECT_EQ(s.connection, 1u) << show(seen);
  EXPECT_EQ(server.accepted(), 1u) << show(seen);
  expectWhole(c, seen);
}

// Eight in flight need eight connections; afterwards the pool holds them
// all, and requests in turn open none.
TEST_P(PooledTest, RequestsInFlightLeaveTheirConnectionsPooled) {
  const auto& c = GetParam();
  constexpr size_t kInFlight = 8;
  RawServer server([](const Seen&, size_t index) {
    return index < kInFlight ? Reply{kOk, Then::KeepOpen, 150ms} : Reply{kOk};
  });
  std::vector<std::future<Outcome>> together;
  for (size_t i = 0; i < kInFlight; ++i)
    together.push_back(std::async(std::launch::async, [&, i] {
      return perform(pooledRequest(c, server, "/together/" + std::to_string(i)));
    }));
  for (auto& f : together) {
    auto out = f.get();
    EXPECT_TRUE(out) << show(out);
  }
  EXPECT_EQ(server.accepted(), kInFlight);
  for (size_t i = 0; i < kInFlight; ++i) {
    auto out = perform(pooledRequest(c, server, "/after/" + std::to_string(i)));
    ASSERT_TRUE(out) << show(out);
  }
  auto seen = server.seen();
  EXPECT_EQ(server.accepted(), kInFlight) << show(seen);
  EXPECT_EQ(seen.size(), 2 * kInFlight);
  expectWhole(c, seen);
}

// The terminal closed the pooled connection while it lay idle. Whoever
// notices (the idle watch, libcurl's own look at a pooled connection, or
// the last look before sending), the request goes out once, on a fresh
// connection, and is answered.
TEST_P(PooledTest, ConnectionClosedWhileIdleIsReplacedAndTheRequestSentOnce) {
  const auto& c = GetParam();
  RawServer server([](const Seen&, size_t index) {
    return index == 0 ? Reply{kOk, Then::Close}
                      : Reply{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"};
  });
  ASSERT_TRUE(perform(pooledRequest(c, server, "/1")));
  ASSERT_TRUE(server.waitClosed(1, 2s));
  Outcome second = perform(pooledRequest(c, server, "/2"));
  ASSERT_TRUE(second) << show(second);
  EXPECT_EQ(second->body, "second");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u) << show(seen);
  EXPECT_EQ(seen[1].connection, 2u) << show(seen);
  expectWhole(c, seen);
}

// An extra answer lands on the pooled connection while the loop stands
// still, after the next request was handed to libcurl and before libcurl
// picks a connection for it: libcurl 7.88 takes a connection with unread
// bytes for a live one, so the last look before sending is what finds
// them. It shuts the connection down before anything is written, and the
// request goes out once, on a fresh connection: that second attempt is
// not a resend, and is let through.
TEST_P(PooledTest, ExtraAnswerFoundAtTheLastLookIsNoResend) {
  const auto& c = GetParam();
  RawServer server([](const Seen&, size_t index) {
    if (index > 0) return Reply{kFresh};
    Reply r{kOk + "{PAUSE}" + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nextra"};
    r.pause = 200ms;
    return r;
  });
  Outcome first = perform(pooledRequest(c, server, "/1"));
  ASSERT_TRUE(first) << show(first);
  std::promise<Outcome> answered;
  auto second = answered.get_future();
  std::promise<bool> extraSent;
  // Both from the loop, so that nothing runs between them: the hold-up
  // runs after the request was handed to libcurl, before libcurl starts it
  // (which it does in a step the hand-over posts).
  loop::post([&] {
    performAsync(pooledRequest(c, server, "/2"),
                 [&answered](Outcome o) { answered.set_value(std::move(o)); });
    loop::post([&] { extraSent.set_value(server.waitSent(2, 5s)); });
  });
  EXPECT_TRUE(extraSent.get_future().get());
  Outcome out = second.get();
  ASSERT_TRUE(out) << show(out);
  EXPECT_EQ(out->body, "fresh") << show(out);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u) << show(seen);
  EXPECT_EQ(seen[1].connection, 2u) << show(seen);
  expectWhole(c, seen);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, PooledTest,
    ::testing::Values(PooledCase{"Post", "POST", {}, "{\"amount\":100}"},
                      PooledCase{"Post64KiB", "POST", {}, std::string(64 * 1024, 'p')},
                      PooledCase{"PostWithoutBody", "POST", {}, std::nullopt},
                      PooledCase{"PostWithAnotherHeader", "POST", {{"X-Request-Id", "1"}}, "{}"},
                      PooledCase{"Put", "PUT", {}, "{}"},
                      PooledCase{"Patch", "PATCH", {}, "{}"},
                      PooledCase{"Delete", "DELETE", {}, std::nullopt},
                      PooledCase{"LowerCaseGet", "get", {}, std::nullopt},
                      PooledCase{"Get", "GET", {}, std::nullopt},
                      PooledCase{"PostWithIdempotencyKey", "POST",
                                 {{"Idempotency-Key", "sale-17"}}, "{}"}),
    [](const auto& testInfo) { return testInfo.param.name; });

// A connection that closes before the blank line that ends the headers has
// not delivered an answer, whatever came before it: an Exchange failure on
// never a 200 with an empty body (libcurl on its own reports success there).
struct CutHeadersCase {
  std::string name;
  std::vector<Reply> replies;
  std::vector<std::string> paths;
};

void PrintTo(const CutHeadersCase& c, std::ostream* os) { *os << c.name; }

using CutHeadersTest = ::testing::TestWithParam<CutHeadersCase>;

TEST_P(CutHeadersTest, IsAnExchangeFailure) {
  const auto& c = GetParam();
  RawServer server([&](const Seen&, size_t index) {
    return index < c.replies.size() ? c.replies[index] : Reply{"", Then::Close};
  });
  Outcome last;
  for (const auto& path : c.paths) {
    Request req;
    req.url = server.base() + path;
    req.timeout = 5s;
    last = perform(req);
  }
  ASSERT_FALSE(last) << show(last);
  EXPECT_EQ(last.error().kind, FailureKind::Exchange) << last.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CutHeadersTest,
    ::testing::Values(
            CutHeadersCase{"OnlyTheStatusLine", {{"HTTP/1.1 200 OK\r\n", Then::Close}}, {"/a"}},
            CutHeadersCase{"InsideAHeader",
                           {{"HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Le", Then::Close}},
                           {"/a"}},
            CutHeadersCase{"OnlyAnInformationalAnswer",
                           {{"HTTP/1.1 100 Continue\r\n\r\n", Then::Close}},
                           {"/a"}},
            CutHeadersCase{"OnAReusedConnection",
                           {{kOk}, {"HTTP/1.1 200 OK\r\nContent-Le", Then::Close}},
                           {"/a", "/b"}}),
    [](const auto& testInfo) { return testInfo.param.name; });

// --- 4. Connection failures ------------------------------------------------

TEST(ConnectionFailure, RefusedPortIsAnExchangeFailureInLibcurlsWords) {
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/status";
  req.timeout = 5s;
  auto out = perform(req);
  ASSERT_FALSE(out) << show(out);
  EXPECT_EQ(out.error().kind, FailureKind::Exchange);
  EXPECT_TRUE(out.error().message.starts_with(describePrefix("GET", req.url)))
      << out.error().message;
  // libcurl's own text for the failure, which its versions word apart
  // ("Couldn't connect to server" in 7.88, "Could not connect to server" in 8).
  const std::string words = curl_easy_strerror(CURLE_COULDNT_CONNECT);
  EXPECT_NE(out.error().message.find(words), std::string::npos)
      << out.error().message << "\nwanted: " << words;
}

// A server that answers as soon as a request's headers are in and never
// reads its body, so the client is still writing the body when the answer
// is complete. That connection must not carry the next request: its bytes
// would queue behind the unsent body, and the answer never come.
TEST(AnswerBeforeTheBody, ConnectionStillWritingIsNotReused) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::atomic<int> answeredOnFirst{0};
  std::thread serverThread([&] {
    boost::system::error_code ec;
    net::ip::tcp::socket first(io);
    acceptor.accept(first, ec);
    if (ec) return;
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      size_t n = first.read_some(net::buffer(buf), ec);
      if (ec) return;
      in.append(buf, n);
    }
    net::write(first, net::buffer(std::string_view(
                          "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n")),
               ec);
    answeredOnFirst = 1;
    // Reads nothing more on the first connection; a second one gets a 200.
    net::ip::tcp::socket second(io);
    acceptor.accept(second, ec);
    if (ec) return;
    in.clear();
    while (in.find("\r\n\r\n") == std::string::npos) {
      size_t n = second.read_some(net::buffer(buf), ec);
      if (ec) return;
      in.append(buf, n);
    }
    net::write(second, net::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")),
               ec);
    std::this_thread::sleep_for(200ms);
  });

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Request post;
  post.method = "POST";
  post.url = base + "/large";
  post.body = std::string(16 * 1024 * 1024, 'b');
  post.timeout = 5s;
  Outcome first = perform(post);
  Request next;
  next.url = base + "/next";
  next.timeout = 3s;
  Outcome second = perform(next);
  acceptor.close();
  serverThread.join();

  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, 413);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->body, "ok");
}

}  // namespace
}  // namespace tolvane::http
