#include "platform/websocket/websocket.h"

// Threading model.
//
// Beast's websocket stream is not thread-safe: it must never see two writes
// at once, nor a read (which writes pong and close replies by itself) racing
// a write started on another thread. Callers of this layer, however, read on
// one thread while writing from others, and close from yet another.
//
// We make that safe by construction rather than with locks around the
// stream. One process-wide io_context is run by a single I/O thread, started
// on first use and kept for the life of the process. Every connection lives
// on its own strand: its stream, timer and resolver are touched only by
// handlers running there. The blocking methods post the start of an
// asynchronous operation to the strand and then wait for its completion.
// Beast permits one outstanding async_read and one outstanding async_write
// on the same stream, and itself orders its automatic pong and close replies
// with them; so a read() running while writeText() is in progress is within
// those rules. close() is posted to the strand too: it closes the socket,
// which makes a pending read or write complete with an error. It waits for
// that only for a bounded time, so a busy I/O thread cannot hang the caller.
// The connection object is released on its strand as well, so its sockets
// are never destroyed while a handler of theirs is running.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstdlib>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "platform/core/format.h"

namespace tolvane::ws {

Connection::~Connection() = default;

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Strand = net::strand<net::io_context::executor_type>;

// Limit for the pong and close frames the stream writes by itself, and for
// the TCP teardown after a close frame.
constexpr auto kControlFrameLimit = std::chrono::seconds(1);
// How long close() waits for the I/O thread to have closed the socket.
constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr std::size_t kBufferBytes = 4096;

// TCP keep-alive, so that a peer that vanished without a FIN (host gone,
// cable pulled) makes the pending read fail within about two minutes.
constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepCount = 6;
constexpr unsigned kUserTimeoutMs = 90'000;

// The single I/O thread. The object is never destroyed, since connections
// may still be released while the process exits; the thread is stopped and
// joined when the process exits normally, after its last handler and before
// OpenSSL's own clean-up at exit frees what the handlers used.
class IoThread {
 public:
  static IoThread& get() {
    static IoThread* instance = new IoThread();
    return *instance;
  }

  net::io_context& context() { return ioc; }
  bool inThisThread() const { return std::this_thread::get_id() == id; }
  // True once the process is exiting: posted work will not run any more.
  bool stopped() const { return stopping.load(); }

 private:
  IoThread() : guard(net::make_work_guard(ioc)) {
    // OpenSSL registers its clean-up at exit on first use; making sure that
    // happened first makes ours run before it (exit handlers run in reverse).
    OPENSSL_init_ssl(0, nullptr);
    thread = std::thread([this] { ioc.run(); });
    id = thread.get_id();
    std::atexit([] { get().stopAtExit(); });
  }

  void stopAtExit() {
    stopping = true;
    ioc.stop();
    if (inThisThread()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }

  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::thread thread;
  std::thread::id id;
  std::atomic<bool> stopping{false};
};

// A value handed from the I/O thread to one waiting caller.
template <class T>
class OneShot {
 public:
  void set(T v) {
    {
      std::lock_guard lock(mu);
      if (value) return;
      value.emplace(std::move(v));
    }
    cv.notify_all();
  }

  T wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return value.has_value(); });
    return std::move(*value);
  }

  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return value.has_value(); });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
};

// An error_code's text in the form used by our messages: "connection
// refused" rather than "Connection refused".
std::string describe(const error_code& ec) {
  std::string m = ec.message();
  if (ec.category() == net::error::get_ssl_category()) {
    // Without the " (SSL routines)" that Asio appends.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
      m = reason;
    }
  }
  if (m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) &&
      std::islower(static_cast<unsigned char>(m[1]))) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

struct Endpoint {
  bool tls = false;
  std::string host;        // without brackets
  std::string port;        // explicit or the scheme's default
  std::string hostHeader;  // the authority as written, for the Host header
  std::string target;      // path and query, as written
};

Result<Endpoint> parseUrl(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return fail("malformed URL \"" + url + "\"");
  std::string scheme = url.substr(0, sep);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Endpoint e;
  if (scheme == "ws") {
    e.tls = false;
  } else if (scheme == "wss") {
    e.tls = true;
  } else {
    return fail("unsupported URL scheme \"" + scheme + "\" (want ws or wss)");
  }

  std::string rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string target = end == std::string::npos ? "" : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

  std::string host;
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return fail("malformed host in URL \"" + url + "\"");
    host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("malformed host in URL \"" + url + "\"");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  if (host.empty()) return fail("missing host in URL \"" + url + "\"");
  if (port.empty()) {
    port = e.tls ? "443" : "80";
  } else {
    unsigned n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || p != port.data() + port.size() || n == 0 || n > 65535) {
      return fail("invalid port \"" + port + "\" in URL \"" + url + "\"");
    }
  }
  e.host = host;
  e.port = port;
  e.hostHeader = authority;
  e.target = target;
  return e;
}

bool isIpAddress(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

void setKeepAlive(tcp::socket& socket) {
  int fd = socket.native_handle();
  int on = 1;
  // Best effort: a failure leaves the system's defaults in place.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

using ErrorCallback = std::function<void(error_code)>;
using DialCallback = std::function<void(Status)>;

// The part of a connection that lives on the strand. Every member function
// except the constructor runs on the strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(Strand s) : strand(std::move(s)) {}
  virtual ~Session() = default;

  virtual void startDial(Endpoint target, Duration timeout, DialCallback done) = 0;
  virtual void startWrite(std::string_view message, ErrorCallback done) = 0;
  virtual void startRead(beast::flat_buffer& buffer, ErrorCallback done) = 0;
  // The reason the peer gave in its close frame, once a read failed on it.
  virtual std::string peerCloseText() = 0;
  // Closes the socket; pending operations complete with an error.
  virtual void shutdown() = 0;

  const Strand strand;
};

template <bool kTls>
class WsSession final : public Session {
  using Next = std::conditional_t<kTls, ssl::stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  // ctx is used only for TLS; the stream keeps its own reference to it.
  WsSession(Strand s, ssl::context* ctx)
      : Session(s), resolver(s), timer(s), ws(makeStream(s, ctx)) {}

  void startDial(Endpoint target, Duration timeout, DialCallback done) override {
    endpoint = std::move(target);
    dialDone = std::move(done);
    dialLimit = timeout;
    if (closed) return finishDial(fail("connection closed"));

    ws.read_message_max(0);  // no limit on the size of a message
    ws.write_buffer_bytes(kBufferBytes);
    ws.auto_fragment(true);
    ws.text(true);
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws.set_option(pmd);
    // Our own timer limits the opening handshake; the stream must not end
    // an idle connection nor send pings of its own.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});

    if (timeout > Duration::zero()) {
      timer.expires_after(timeout);
      timer.async_wait([self = self()](error_code ec) {
        if (!ec) self->onDialTimeout();
      });
    }
    stage = "dial tcp: lookup " + endpoint.host;
    resolver.async_resolve(endpoint.host, endpoint.port,
                           [self = self()](error_code ec, tcp::resolver::results_type results) {
                             self->onResolve(ec, std::move(results));
                           });
  }

  void startWrite(std::string_view message, ErrorCallback done) override {
    if (closed) return done(net::error::operation_aborted);
    ws.async_write(net::buffer(message.data(), message.size()),
                   [self = self(), done = std::move(done)](error_code ec, std::size_t) { done(ec); });
  }

  void startRead(beast::flat_buffer& buffer, ErrorCallback done) override {
    if (closed) return done(net::error::operation_aborted);
    ws.async_read(buffer, [self = self(), done = std::move(done)](error_code ec, std::size_t) {
      done(ec);
    });
  }

  std::string peerCloseText() override {
    const auto& r = ws.reason();
    std::string text = Sprintf("peer closed the connection (close code %d", static_cast<int>(r.code));
    if (!r.reason.empty()) text += Sprintf(": %s", std::string(r.reason.data(), r.reason.size()));
    return text + ")";
  }

  void shutdown() override {
    closed = true;
    timer.cancel();
    resolver.cancel();
    beast::get_lowest_layer(ws).close();
  }

 private:
  using Ws = websocket::stream<Next>;

  static Ws makeStream(const Strand& s, ssl::context* ctx) {
    if constexpr (kTls) {
      return Ws(s, *ctx);
    } else {
      (void)ctx;
      return Ws(s);
    }
  }

  std::shared_ptr<WsSession> self() {
    return std::static_pointer_cast<WsSession>(shared_from_this());
  }

  void finishDial(Status result) {
    if (!dialDone) return;
    timer.cancel();
    auto done = std::move(dialDone);
    dialDone = nullptr;
    done(std::move(result));
  }

  void failDial(const error_code& ec) {
    if (!dialDone) return;
    finishDial(fail(stage + ": " + describe(ec)));
    shutdown();
  }

  void onDialTimeout() {
    if (!dialDone) return;
    finishDial(fail(stage + ": timed out after " + formatDuration(dialLimit)));
    shutdown();
  }

  void onResolve(error_code ec, tcp::resolver::results_type results) {
    if (!dialDone) return;
    if (ec) return failDial(ec);
    stage = "dial tcp " + endpoint.hostHeader;
    if (endpoint.hostHeader.find(':') == std::string::npos ||
        endpoint.hostHeader.back() == ']') {
      stage += ":" + endpoint.port;
    }
    beast::get_lowest_layer(ws).async_connect(
        results, [self = self()](error_code e, const tcp::endpoint&) { self->onConnect(e); });
  }

  void onConnect(error_code ec) {
    if (!dialDone) return;
    if (ec) return failDial(ec);
    setKeepAlive(beast::get_lowest_layer(ws).socket());
    if constexpr (kTls) {
      stage = "tls handshake";
      SSL* ssl = ws.next_layer().native_handle();
      if (isIpAddress(endpoint.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint.host.c_str());
      } else {
        // Server name indication is for host names only, never addresses.
        SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
        SSL_set1_host(ssl, endpoint.host.c_str());
      }
      ws.next_layer().async_handshake(ssl::stream_base::client,
                                      [self = self()](error_code e) { self->onTlsHandshake(e); });
    } else {
      startUpgrade();
    }
  }

  void onTlsHandshake(error_code ec) {
    if (!dialDone) return;
    if (ec) {
      if constexpr (kTls) {
        long verify = SSL_get_verify_result(ws.next_layer().native_handle());
        if (verify != X509_V_OK) {
          finishDial(fail(Sprintf("%s: %s: %s", stage, describe(ec),
                                  X509_verify_cert_error_string(verify))));
          return shutdown();
        }
      }
      return failDial(ec);
    }
    startUpgrade();
  }

  void startUpgrade() {
    stage = "websocket handshake";
    ws.async_handshake(response, endpoint.hostHeader, endpoint.target,
                       [self = self()](error_code ec) { self->onUpgrade(ec); });
  }

  void onUpgrade(error_code ec) {
    if (!dialDone) return;
    if (ec == websocket::error::upgrade_declined) {
      finishDial(fail(Sprintf("%s: server answered HTTP %d %s", stage, response.result_int(),
                              std::string(response.reason()))));
      return shutdown();
    }
    if (ec) return failDial(ec);
    // From now on the handshake limit covers only the close frame the
    // stream sends in answer to the peer's, and the TCP teardown after it.
    ws.set_option(websocket::stream_base::timeout{kControlFrameLimit,
                                                  websocket::stream_base::none(), false});
    finishDial(ok());
  }

  tcp::resolver resolver;
  net::steady_timer timer;
  Ws ws;
  websocket::response_type response;
  Endpoint endpoint;
  std::string stage;
  Duration dialLimit{};
  DialCallback dialDone;
  bool closed = false;
};

// Hands the session to its strand to be closed and released there.
void releaseOnStrand(std::shared_ptr<Session> session) {
  Strand strand = session->strand;
  net::post(strand, [s = std::move(session)]() mutable {
    s->shutdown();
    s.reset();
  });
}

class WsConnection final : public Connection {
 public:
  explicit WsConnection(std::shared_ptr<Session> s) : session(std::move(s)) {}
  ~WsConnection() override { releaseOnStrand(std::move(session)); }

  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  Status writeText(std::string_view message) override {
    std::lock_guard lock(writeMu);
    auto done = std::make_shared<OneShot<error_code>>();
    net::post(session->strand, [s = session, message, done] {
      s->startWrite(message, [done](error_code ec) { done->set(ec); });
    });
    error_code ec = done->wait();
    if (!ec) return ok();
    if (closedHere.load()) return fail("write: connection closed");
    return fail("write: " + describe(ec));
  }

  Result<std::string> read() override {
    std::lock_guard lock(readMu);
    auto done = std::make_shared<OneShot<error_code>>();
    auto peerClose = std::make_shared<std::string>();
    net::post(session->strand, [s = session, done, peerClose, this] {
      s->startRead(readBuffer, [s, done, peerClose](error_code ec) {
        if (ec == websocket::error::closed) *peerClose = s->peerCloseText();
        done->set(ec);
      });
    });
    error_code ec = done->wait();
    if (!ec) {
      std::string message = beast::buffers_to_string(readBuffer.data());
      readBuffer.consume(readBuffer.size());
      return message;
    }
    if (closedHere.load()) return fail("read: connection closed");
    if (ec == websocket::error::closed) return fail("read: " + *peerClose);
    return fail("read: " + describe(ec));
  }

  void close() override {
    if (closedHere.exchange(true)) return;
    auto done = std::make_shared<OneShot<bool>>();
    net::post(session->strand, [s = session, done] {
      s->shutdown();
      done->set(true);
    });
    // From the I/O thread itself waiting could only deadlock.
    auto& io = IoThread::get();
    if (!io.inThisThread() && !io.stopped()) done->waitFor(kCloseWait);
  }

 private:
  std::shared_ptr<Session> session;
  std::mutex writeMu;  // one write at a time
  std::mutex readMu;   // one read at a time; guards readBuffer
  beast::flat_buffer readBuffer;
  std::atomic<bool> closedHere{false};
};

Result<std::shared_ptr<ssl::context>> makeTlsContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return fail("tls setup: cannot require TLS 1.2");
  }
  ctx->set_default_verify_paths(ec);
  if (ec) return fail("tls setup: loading trusted roots: " + describe(ec));
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail("tls setup: " + describe(ec));
  return ctx;
}

}  // namespace

Result<ConnectionPtr> dial(const std::string& url, Duration timeout) {
  auto endpoint = parseUrl(url);
  if (!endpoint) return std::unexpected(endpoint.error());

  Strand strand = net::make_strand(IoThread::get().context());
  std::shared_ptr<Session> session;
  if (endpoint->tls) {
    auto ctx = makeTlsContext();
    if (!ctx) return std::unexpected(ctx.error());
    session = std::make_shared<WsSession<true>>(strand, ctx->get());
  } else {
    session = std::make_shared<WsSession<false>>(strand, nullptr);
  }

  auto done = std::make_shared<OneShot<Status>>();
  net::post(strand, [s = session, e = std::move(*endpoint), timeout, done]() mutable {
    s->startDial(std::move(e), timeout, [done](Status st) { done->set(std::move(st)); });
  });
  Status st = done->wait();
  if (!st) {
    releaseOnStrand(std::move(session));
    return std::unexpected(st.error());
  }
  return std::make_shared<WsConnection>(std::move(session));
}

}  // namespace tolvane::ws
