#include "platform/websocket/websocket.h"

// Threading model.
//
// Beast's websocket stream is not thread-safe: it must never see two writes
// at once, nor a read (which writes pong and close replies by itself) racing
// a write started elsewhere. Every connection therefore lives on the agent's
// one event loop (platform/eventloop), which a single thread runs: its
// stream and timers are touched only by handlers running there, so
// no two of them ever run at once and no lock is needed.
//
// Writes go through an outgoing queue: send() appends a message and the loop
// writes the queue's messages one at a time, in order. Beast permits one
// outstanding async_read and one outstanding async_write on a stream, and
// itself orders its automatic pong and close replies with them, so the read
// loop and the writes run side by side within those rules.
//
// The blocking methods (dial, writeText, read, close) post the start of an
// asynchronous operation to the loop and wait for its completion; they are
// for threads other than the loop's. The handle that callers hold releases
// its connection on the loop, so sockets are never destroyed while a handler
// of theirs is running.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include "platform/beast/tls_headers.h"
#include <cctype>
#include <charconv>
#include <limits>
#include <cstring>
#include <thread>
#include <vector>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <type_traits>

#include "platform/core/format.h"
#include "platform/core/mutex.h"
#include "platform/url/url.h"
#include "platform/eventloop/asio_loop.h"

namespace tolvane::ws {

Connection::~Connection() = default;

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Limit for the pong and close frames the stream writes by itself, and for
// the TCP teardown after a close frame.
constexpr auto kControlFrameLimit = std::chrono::seconds(1);
// How long close() waits for the loop to have closed the socket.
constexpr auto kCloseWait = std::chrono::seconds(2);
// Masking copies a message through the write buffer, one frame per buffer:
// at 4096 bytes a 64 KiB answer took 16 writes. Asio hands the socket at most
// 64 KiB per system call, so a frame fills that with its header (14 bytes at
// most from a client) and no more: one more byte of payload would go out as
// a separate write and segment of its own. A message is still one message
// to the peer, whatever its frames.
constexpr std::size_t kWriteBufferBytes = 64 * 1024 - 14;

// TCP keep-alive, so that a peer that vanished without a FIN (host gone,
// cable pulled) makes the pending read fail within about two minutes.
constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepCount = 6;
// Data the peer's TCP leaves unacknowledged this long ends the connection
// in the kernel: the write limit's 30 s, so a line that went dark while
// answers were going out is noticed then, not only at the idle limit.
constexpr unsigned kUserTimeoutMs = 30'000;

// A value handed from the loop to one waiting caller.
template <class T>
class OneShot {
 public:
  void set(T v) {
    {
      MutexLock lock(mu);
      if (value) return;
      value.emplace(std::move(v));
    }
    cv.notify_all();
  }

  T wait() {
    MutexLock lock(mu);
    lock.wait(cv, [&]() TOLVANE_REQUIRES(mu) { return value.has_value(); });
    return std::move(*value);
  }

  bool waitFor(std::chrono::milliseconds d) {
    MutexLock lock(mu);
    return lock.waitFor(cv, d, [&]() TOLVANE_REQUIRES(mu) { return value.has_value(); });
  }

 private:
  Mutex mu;
  std::condition_variable cv;
  std::optional<T> value TOLVANE_GUARDED_BY(mu);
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

Result<Endpoint> parseUrl(const std::string& text) {
  auto u = url::Read(text);
  if (!u || !u->hasAuthority || u->scheme.empty()) return fail("malformed URL \"" + text + "\"");
  const std::string scheme = u->lowerScheme();
  Endpoint e;
  if (scheme == "ws") {
    e.tls = false;
  } else if (scheme == "wss") {
    e.tls = true;
  } else {
    return fail("unsupported URL scheme \"" + scheme + "\" (want ws or wss)");
  }
  if (u->hostKind == url::HostKind::Other) return fail("malformed host in URL \"" + text + "\"");
  if (u->host.empty()) return fail("missing host in URL \"" + text + "\"");
  if (u->port.empty()) {
    e.port = e.tls ? "443" : "80";
  } else if (!u->portNumber()) {
    return fail("invalid port \"" + u->port + "\" in URL \"" + text + "\"");
  } else {
    e.port = u->port;
  }
  e.host = u->host;
  e.hostHeader = u->hostAndPort;
  e.target = u->target();
  return e;
}

bool isIpAddress(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

void setKeepAlive(int fd) {
  int on = 1;
  // Best effort: a failure leaves the system's defaults in place.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Notes when the socket last took or gave bytes. The time limits read it to
// tell a slow link, on which bytes still move, from a dead one: a message
// that takes minutes to go out over a slow uplink is not a stuck write, and
// a connection busy sending it is not idle.
class ProgressPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastRead{};
  Clock::time_point lastWrite{};
  std::uint64_t bytesWritten = 0;

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t n) noexcept {
    if (n > 0) lastRead = Clock::now();
  }
  void transfer_write_bytes(std::size_t n) noexcept {
    if (n == 0) return;
    lastWrite = Clock::now();
    bytesWritten += n;
  }
  void on_timer() noexcept {}
};

// On the loop's own executor type, not the type-erased any_io_executor:
// every operation on the stream copies its executor and dispatches through
// it, which then costs a copy of a small value, not a call through a table.
using TcpStream = beast::basic_stream<tcp, net::io_context::executor_type, ProgressPolicy>;

using DialCallback = std::function<void(Status)>;

// The part of a connection that lives on the loop. Every member function
// except the constructor runs on the loop thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;

  virtual void startDial(Endpoint target, Duration timeout, DialCallback done) = 0;
  virtual void startReading(MessageHandler onMessage, EndHandler onEnd) = 0;
  virtual void readOne(std::function<void(Result<std::string>)> done) = 0;
  virtual void send(std::string message, SendHandler done) = 0;
  // Closes the socket; pending operations complete with an error.
  virtual void shutdown() = 0;
  virtual std::uint64_t bytesHanded() = 0;
  virtual std::uint64_t bytesAcknowledged() = 0;
};

template <bool kTls>
class WsSession final : public Session {
  using Next = std::conditional_t<kTls, ssl::stream<TcpStream>, TcpStream>;
  using Clock = std::chrono::steady_clock;

 public:
  // ctx is used only for TLS; the stream keeps its own reference to it.
  WsSession(ssl::context* ctx, Limits l, std::optional<ProxyURL> via = std::nullopt)
      : limits(l),
        proxy(std::move(via)),
        timer(loop::ioContext()),
        writeTimer(loop::ioContext()),
        idleTimer(loop::ioContext()),
        ws(makeStream(ctx)) {}

  void startDial(Endpoint target, Duration timeout, DialCallback done) override {
    dialStart = std::chrono::steady_clock::now();
    endpoint = std::move(target);
    dialDone = std::move(done);
    dialLimit = timeout;
    if (closed) return finishDial(fail("connection closed"));

    ws.read_message_max(limits.maxMessageBytes);
    ws.write_buffer_bytes(kWriteBufferBytes);
    ws.auto_fragment(true);
    ws.text(true);
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws.set_option(pmd);
    // Our own timer limits the opening handshake; the stream must not end
    // an idle connection nor send pings of its own before it is open.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});

    if (timeout > Duration::zero()) {
      timer.expires_after(timeout);
      timer.async_wait([self = self()](error_code ec) {
        if (!ec) self->onDialTimeout();
      });
    }
    stage = throughProxy("dial tcp: lookup " + connectHost());
    resolve();
  }

  void startReading(MessageHandler onMessage, EndHandler onEnd) override {
    messageHandler = std::move(onMessage);
    endHandler = std::move(onEnd);
    readNext();
  }

  void readOne(std::function<void(Result<std::string>)> done) override {
    if (closed) return done(fail("read: connection closed"));
    ws.async_read(readBuffer, [self = self(), done = std::move(done)](error_code ec, std::size_t) {
      if (ec) return done(std::unexpected(self->readError(ec)));
      std::string message = beast::buffers_to_string(self->readBuffer.data());
      self->readBuffer.consume(self->readBuffer.size());
      done(std::move(message));
    });
  }

  void send(std::string message, SendHandler done) override {
    if (closed || writeFailure) {
      done(std::unexpected(writeFailure.value_or(Error{"write: connection closed"})),
           std::move(message));
      return;
    }
    outgoing.push_back(Outgoing{std::move(message), std::move(done)});
    if (!writing) writeNext();
  }

  std::uint64_t bytesHanded() override { return progress().bytesWritten; }

  // What the kernel still holds unacknowledged is the tail of what we
  // handed it, so the rest has been acknowledged. A write whose bytes the
  // kernel took but whose completion has not run yet only makes this
  // smaller, never larger.
  std::uint64_t bytesAcknowledged() override {
    if (closed) return ackedBytes;
    int unacked = 0;
    if (::ioctl(beast::get_lowest_layer(ws).socket().native_handle(), SIOCOUTQ, &unacked) != 0 ||
        unacked < 0)
      return ackedBytes;
    const std::uint64_t handed = progress().bytesWritten;
    const auto queued = static_cast<std::uint64_t>(unacked);
    if (handed > queued) ackedBytes = std::max(ackedBytes, handed - queued);
    return ackedBytes;
  }

  void shutdown() override {
    if (closed) return;
    // The last reading, while the socket still tells.
    (void)bytesAcknowledged();
    closed = true;
    timer.cancel();
    writeTimer.cancel();
    idleTimer.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
    // A write in progress completes at once with an error, and then fails
    // itself and everything behind it, in order; without one, the queued
    // messages fail now.
    if (!writing) failQueued(0, Error{"write: connection closed"});
  }

 private:
  using Ws = websocket::stream<Next>;

  struct Outgoing {
    std::string text;
    SendHandler done;
  };

  static Ws makeStream(ssl::context* ctx) {
    if constexpr (kTls) {
      return Ws(loop::ioContext(), *ctx);
    } else {
      (void)ctx;
      return Ws(loop::ioContext());
    }
  }

  std::shared_ptr<WsSession> self() {
    return std::static_pointer_cast<WsSession>(shared_from_this());
  }

  Error readError(const error_code& ec) {
    if (idleTimedOut)
      return Error{"read: nothing received from the portal for " +
                   formatDuration(limits.idleTimeout) + " (ping unanswered)"};
    if (closedHere()) return Error{"read: connection closed"};
    if (ec == websocket::error::closed) return Error{"read: " + peerCloseText()};
    return Error{"read: " + describe(ec)};
  }

  bool closedHere() const { return closed && !peerClosed; }

  std::string peerCloseText() {
    const auto& r = ws.reason();
    std::string text =
        Sprintf("peer closed the connection (close code %d", static_cast<int>(r.code));
    if (!r.reason.empty()) text += Sprintf(": %s", std::string(r.reason.data(), r.reason.size()));
    return text + ")";
  }

  void readNext() {
    if (closed)
      return endReading(idleTimedOut ? readError(error_code{}) : Error{"read: connection closed"});
    ws.async_read(readBuffer, [self = self()](error_code ec, std::size_t) {
      if (ec) {
        if (ec == websocket::error::closed) self->peerClosed = true;
        return self->endReading(self->readError(ec));
      }
      // Handed over whole; the buffer starts afresh for the next message.
      std::string message = beast::buffers_to_string(self->readBuffer.data());
      self->readBuffer.consume(self->readBuffer.size());
      if (self->readBuffer.capacity() > kKeepReadBufferBytes) self->readBuffer.shrink_to_fit();
      if (self->messageHandler) self->messageHandler(std::move(message));
      self->readNext();
    });
  }

  void endReading(Error why) {
    auto onEnd = std::move(endHandler);
    endHandler = nullptr;
    messageHandler = nullptr;
    if (onEnd) onEnd(std::move(why));
  }

  ProgressPolicy& progress() { return beast::get_lowest_layer(ws).rate_policy(); }

  // Under load, answers queue up behind the one being written, and each
  // went out in a TCP send of its own, which on loopback also pays for the
  // portal's side receiving it. The socket is corked while the messages
  // that were queued when a write began are written, and uncorked after the
  // last of them: they leave together, in as few segments as fit. A written
  // message is in the socket's buffer as before, only not yet on the wire;
  // a batch never takes in messages queued after it began, so a steady flow
  // of answers cannot hold back the first of them.
  void writeNext() {
    if (batchLeft == 0) setCork(false);
    if (outgoing.empty()) {
      writing = false;
      return;
    }
    if (batchLeft == 0 && outgoing.size() > 1) {
      batchLeft = outgoing.size();
      setCork(true);
    }
    if (batchLeft > 0) --batchLeft;
    writing = true;
    writeStartedAt = Clock::now();
    writeBytesAtStart = progress().bytesWritten;
    if (limits.writeTimeout > Duration::zero() && !writeWatched)
      watchWrite(writeStartedAt + limits.writeTimeout);
    const std::string& text = outgoing.front().text;
    ws.async_write(net::buffer(text.data(), text.size()),
                   [self = self()](error_code ec, std::size_t) { self->onWritten(ec); });
  }

  void setCork(bool on) {
    if (corked == on) return;
    corked = on;
    int value = on ? 1 : 0;
    // Best effort: uncorked, each message simply goes out on its own.
    ::setsockopt(beast::get_lowest_layer(ws).socket().native_handle(), IPPROTO_TCP, TCP_CORK,
                 &value, sizeof value);
  }

  // The write limit counts from the last byte the socket took, not from the
  // start of the message: a write is given up only once the socket has
  // taken nothing for the whole limit. The timer is armed once for a run of
  // messages, not set and cancelled for each: firing during a later message,
  // it waits again from that message's start or its last progress; firing
  // with nothing being written, it stops until the next write arms it.
  void watchWrite(Clock::time_point deadline) {
    writeWatched = true;
    writeTimer.expires_at(deadline);
    writeTimer.async_wait([self = self()](error_code ec) {
      self->writeWatched = false;
      if (ec || !self->writing || self->closed) return;
      self->noteWriteProgress();
      auto next = self->lastWriteProgress() + self->limits.writeTimeout;
      if (Clock::now() < next) return self->watchWrite(next);
      // The portal has stopped reading: drop the connection so that the
      // answers waiting behind this write can be queued.
      self->writeTimedOut = true;
      self->stalledAfter = self->progress().bytesWritten - self->writeBytesAtStart;
      self->shutdown();
    });
  }

  // When the message being written last moved; its start if it has not.
  Clock::time_point lastWriteProgress() {
    return std::max(writeStartedAt, progress().lastWrite);
  }

  // Bytes of a message going out are a sign of life for the idle limit;
  // pings and pongs are not (the kernel takes them from a dead peer too).
  void noteWriteProgress() {
    if (writing && progress().lastWrite > writeStartedAt)
      messageMovedAt = std::max(messageMovedAt, progress().lastWrite);
  }

  void onWritten(error_code ec) {
    noteWriteProgress();
    Outgoing done = std::move(outgoing.front());
    outgoing.pop_front();
    if (!ec) {
      done.done(ok(), std::move(done.text));
      writeNext();
      return;
    }
    std::string timedOut = "write: timed out after " + formatDuration(limits.writeTimeout);
    if (stalledAfter > 0) timedOut += Sprintf(" without progress (%d bytes sent)", stalledAfter);
    Error why{writeTimedOut ? timedOut
              : closedHere() ? "write: connection closed"
                             : "write: " + describe(ec)};
    // The stream cannot be written again after a failed write.
    writeFailure = why;
    writing = false;
    done.done(std::unexpected(why), std::move(done.text));
    failQueued(0, why);
  }

  // Idle limit: nothing received and no message moving for half of it, a
  // ping frame (so proxies in between never see the connection idle); for
  // all of it, the connection is dropped and reading ends.
  // Bytes received count whatever they carry (a pong, part of a long
  // message); so do bytes of a message going out, because a portal that
  // takes a long message sends nothing meanwhile and its pong to our ping
  // waits behind that message.
  void watchIdle() {
    noteWriteProgress();
    auto quietSince = std::max({openedAt, progress().lastRead, messageMovedAt});
    auto idle = std::chrono::duration_cast<Clock::duration>(limits.idleTimeout);
    auto quiet = Clock::now() - quietSince;
    if (quiet >= idle) {
      idleTimedOut = true;
      return shutdown();
    }
    Clock::time_point next = quietSince + idle / 2;
    if (quiet >= idle / 2) {
      if (pingedFor != quietSince) {
        pingedFor = quietSince;
        sendPing();
      }
      next = quietSince + idle;
    }
    idleTimer.expires_at(next);
    idleTimer.async_wait([self = self()](error_code ec) {
      if (!ec && !self->closed) self->watchIdle();
    });
  }

  // One ping at a time; it goes out between messages, never inside one.
  void sendPing() {
    if (pinging || closed) return;
    pinging = true;
    ws.async_ping({}, [self = self()](error_code) { self->pinging = false; });
  }

  // Fails every queued message from index `from` on, oldest first.
  void failQueued(size_t from, const Error& why) {
    while (outgoing.size() > from) {
      Outgoing o = std::move(outgoing[from]);
      outgoing.erase(outgoing.begin() + static_cast<std::ptrdiff_t>(from));
      o.done(std::unexpected(why), std::move(o.text));
    }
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

  // A numeric host needs no lookup. A name is looked up on a short-lived
  // thread of its own: Asio's resolver would keep a thread for the life of
  // the process, and the loop must not block in getaddrinfo.
  void resolve() {
    error_code ec;
    auto address = net::ip::make_address(connectHost(), ec);
    if (!ec) {
      unsigned short port = static_cast<unsigned short>(std::stoul(connectPort()));
      return onResolve({}, {tcp::endpoint(address, port)});
    }
    std::thread([self = self(), host = connectHost(), port = connectPort()] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      std::vector<tcp::endpoint> endpoints;
      error_code failure;
      if (rc != 0) {
        failure = rc == EAI_NONAME ? net::error::host_not_found
                  : rc == EAI_AGAIN ? net::error::host_not_found_try_again
                                    : net::error::no_recovery;
      } else {
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
          if (a->ai_family == AF_INET)
            endpoints.emplace_back(tcp::endpoint(
                net::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr)),
                ntohs(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_port)));
          else if (a->ai_family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
            net::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
            endpoints.emplace_back(net::ip::address_v6(bytes, in6->sin6_scope_id),
                                   ntohs(in6->sin6_port));
          }
        }
        ::freeaddrinfo(found);
      }
      loop::post([self, failure, endpoints = std::move(endpoints)]() mutable {
        self->onResolve(failure, std::move(endpoints));
      });
    }).detach();
  }

  void onResolve(error_code ec, std::vector<tcp::endpoint> results) {
    if (!dialDone) return;
    if (ec) return failDial(ec);
    if (proxy) {
      stage = throughProxy("dial tcp " + proxy->hostPort());
    } else {
      stage = "dial tcp " + endpoint.hostHeader;
      if (endpoint.hostHeader.find(':') == std::string::npos || endpoint.hostHeader.back() == ']') {
        stage += ":" + endpoint.port;
      }
    }
    // The connect keeps a reference to the addresses: they live here.
    addresses = std::move(results);
    beast::get_lowest_layer(ws).async_connect(
        addresses, [self = self()](error_code e, const tcp::endpoint&) { self->onConnect(e); });
  }

  void onConnect(error_code ec) {
    if (!dialDone) return;
    if (ec) return failDial(ec);
    setKeepAlive(beast::get_lowest_layer(ws).socket().native_handle());
    if (proxy) return startTunnel();
    transportUp();
  }

  // The first hop is the proxy: ask it for a tunnel to the portal. The
  // portal speaks only after we do, so nothing may follow the proxy's
  // answer before the TLS handshake or the upgrade starts.
  void startTunnel() {
    tunnelTarget = (endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]"
                                                                  : endpoint.host) +
                   ":" + endpoint.port;
    stage = "proxy " + proxy->Redacted() + ": CONNECT " + tunnelTarget;
    tunnelBuffer = "CONNECT " + tunnelTarget + " HTTP/1.1\r\nHost: " + tunnelTarget + "\r\n";
    if (proxy->hasCredentials())
      tunnelBuffer += "Proxy-Authorization: " + proxy->basicAuthorization() + "\r\n";
    tunnelBuffer += "\r\n";
    net::async_write(beast::get_lowest_layer(ws), net::buffer(tunnelBuffer),
                     [self = self()](error_code ec, std::size_t) { self->onTunnelAsked(ec); });
  }

  void onTunnelAsked(error_code ec) {
    if (!dialDone) return;
    if (ec) return failDial(ec);
    tunnelBuffer.clear();
    net::async_read_until(beast::get_lowest_layer(ws),
                          net::dynamic_buffer(tunnelBuffer, kMaxTunnelAnswerBytes), "\r\n\r\n",
                          [self = self()](error_code e, std::size_t n) { self->onTunnelAnswer(e, n); });
  }

  void onTunnelAnswer(error_code ec, std::size_t headerBytes) {
    if (!dialDone) return;
    if (ec == net::error::not_found) {
      finishDial(fail(stage + ": answer header longer than " +
                      std::to_string(kMaxTunnelAnswerBytes) + " bytes"));
      return shutdown();
    }
    if (ec) return failDial(ec);
    // "HTTP/1.1 200 Connection established"
    std::string_view line(tunnelBuffer);
    line = line.substr(0, line.find("\r\n"));
    int status = 0;
    const auto sp = line.find(' ');
    if (line.starts_with("HTTP/") && sp != std::string_view::npos && line.size() >= sp + 4) {
      auto [end, err] = std::from_chars(line.data() + sp + 1, line.data() + sp + 4, status);
      if (err != std::errc() || end != line.data() + sp + 4) status = 0;
    }
    if (status == 0) {
      finishDial(fail(stage + ": not an HTTP answer: \"" + std::string(line.substr(0, 80)) + "\""));
      return shutdown();
    }
    if (status < 200 || status > 299) {
      finishDial(fail(ProxyRefused(*proxy, tunnelTarget, status)));
      return shutdown();
    }
    if (tunnelBuffer.size() != headerBytes) {
      finishDial(fail(stage + ": the proxy sent data ahead of the portal"));
      return shutdown();
    }
    tunnelBuffer.clear();
    tunnelBuffer.shrink_to_fit();
    transportUp();
  }

  void transportUp() {
    connectedAfter = std::chrono::steady_clock::now() - dialStart;
    if (!kTls && probeOnly) return finishDial(ok());
    secure();
  }

  void secure() {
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
    securedAfter = std::chrono::steady_clock::now() - dialStart;
    if (probeOnly) return finishDial(ok());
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
    // The idle limit is ours (watchIdle): the stream's own would count only
    // what arrives.
    ws.set_option(websocket::stream_base::timeout{kControlFrameLimit,
                                                  websocket::stream_base::none(), false});
    openedAt = Clock::now();
    if (limits.idleTimeout > Duration::zero()) watchIdle();
    finishDial(ok());
  }

  // A read buffer that grew past this for a large message is given back.
  static constexpr std::size_t kKeepReadBufferBytes = 1 << 20;
  // The most a proxy's answer to CONNECT may hold up to its empty line.
  static constexpr std::size_t kMaxTunnelAnswerBytes = 16 * 1024;

  // Where the TCP connection goes: the proxy when there is one.
  std::string connectHost() const { return proxy ? proxy->host() : endpoint.host; }
  std::string connectPort() const {
    return proxy ? std::to_string(proxy->port()) : endpoint.port;
  }
  // Until the proxy has accepted the connection, a failure is the proxy's.
  std::string throughProxy(std::string step) const {
    return proxy ? ProxyUnreachable(*proxy, step) : step;
  }

 public:
  // Set before startDial: the dial ends with success once the connection
  // is up (ws) or secured (wss), without an upgrade.
  bool probeOnly = false;
  std::chrono::steady_clock::time_point dialStart{};
  std::optional<Duration> connectedAfter;
  std::optional<Duration> securedAfter;

 private:
  Limits limits;
  std::optional<ProxyURL> proxy;
  std::string tunnelTarget;
  std::string tunnelBuffer;
  net::steady_timer timer;
  net::steady_timer writeTimer;
  net::steady_timer idleTimer;
  Ws ws;
  websocket::response_type response;
  Endpoint endpoint;
  std::vector<tcp::endpoint> addresses;
  std::string stage;
  Duration dialLimit{};
  DialCallback dialDone;
  beast::flat_buffer readBuffer;
  MessageHandler messageHandler;
  EndHandler endHandler;
  std::deque<Outgoing> outgoing;
  bool writing = false;
  bool writeWatched = false;  // the write timer is armed
  // Messages of the corked batch still to be written after the current one.
  std::size_t batchLeft = 0;
  bool corked = false;
  Clock::time_point writeStartedAt{};
  std::uint64_t writeBytesAtStart = 0;
  std::uint64_t stalledAfter = 0;  // bytes sent of the message given up
  Clock::time_point openedAt{};
  Clock::time_point messageMovedAt{};
  Clock::time_point pingedFor{};  // the quiet spell the last ping was for
  bool pinging = false;
  bool idleTimedOut = false;
  bool writeTimedOut = false;
  std::optional<Error> writeFailure;
  std::uint64_t ackedBytes = 0;
  bool closed = false;
  bool peerClosed = false;
};

// Hands the session to the loop to be closed and released there.
void releaseOnLoop(std::shared_ptr<Session> session) {
  loop::post([s = std::move(session)]() mutable {
    s->shutdown();
    s.reset();
  });
}

class WsConnection final : public Connection {
 public:
  explicit WsConnection(std::shared_ptr<Session> s) : session(std::move(s)) {}
  ~WsConnection() override { releaseOnLoop(std::move(session)); }

  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  void startReading(MessageHandler onMessage, EndHandler onEnd) override {
    loop::dispatch([s = session, m = std::move(onMessage), e = std::move(onEnd)]() mutable {
      s->startReading(std::move(m), std::move(e));
    });
  }

  void send(std::string message, SendHandler done) override {
    loop::dispatch([s = session, m = std::move(message), d = std::move(done)]() mutable {
      s->send(std::move(m), std::move(d));
    });
  }

  Status writeText(std::string_view message) override {
    if (loop::onLoopThread()) return fail("write: called on the event loop");
    auto done = std::make_shared<OneShot<Status>>();
    send(std::string(message), [done](Status st, std::string) { done->set(std::move(st)); });
    return done->wait();
  }

  std::uint64_t bytesHanded() const override { return session->bytesHanded(); }
  std::uint64_t bytesAcknowledged() override { return session->bytesAcknowledged(); }

  Result<std::string> read() override {
    if (loop::onLoopThread()) return fail("read: called on the event loop");
    MutexLock lock(readMu);
    auto done = std::make_shared<OneShot<Result<std::string>>>();
    loop::post([s = session, done] {
      s->readOne([done](Result<std::string> r) { done->set(std::move(r)); });
    });
    return done->wait();
  }

  void close() override {
    if (closedHere.exchange(true)) return;
    if (loop::onLoopThread()) {
      session->shutdown();
      return;
    }
    auto done = std::make_shared<OneShot<bool>>();
    loop::post([s = session, done] {
      s->shutdown();
      done->set(true);
    });
    if (!loop::stopped()) done->waitFor(kCloseWait);
  }

 private:
  std::shared_ptr<Session> session;
  Mutex readMu;  // one blocking read at a time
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

void asyncDial(const std::string& url, Duration timeout, Limits limits, DialHandler done) {
  asyncDial(url, timeout, limits, std::nullopt, std::move(done));
}

void asyncDial(const std::string& url, Duration timeout, Limits limits,
               std::optional<ProxyURL> proxy, DialHandler done) {
  auto endpoint = parseUrl(url);
  if (!endpoint) {
    loop::dispatch([done = std::move(done), e = endpoint.error()] { done(std::unexpected(e)); });
    return;
  }
  std::shared_ptr<Session> session;
  if (endpoint->tls) {
    auto ctx = makeTlsContext();
    if (!ctx) {
      loop::dispatch([done = std::move(done), e = ctx.error()] { done(std::unexpected(e)); });
      return;
    }
    session = std::make_shared<WsSession<true>>(ctx->get(), limits, std::move(proxy));
  } else {
    session = std::make_shared<WsSession<false>>(nullptr, limits, std::move(proxy));
  }
  loop::dispatch([session, e = std::move(*endpoint), timeout, done = std::move(done)]() mutable {
    session->startDial(std::move(e), timeout, [session, done = std::move(done)](Status st) mutable {
      if (!st) {
        releaseOnLoop(std::move(session));
        return done(std::unexpected(st.error()));
      }
      done(ConnectionPtr(std::make_shared<WsConnection>(std::move(session))));
    });
  });
}

ProbeReport probe(const std::string& url, Duration timeout, std::optional<ProxyURL> proxy) {
  ProbeReport report;
  if (loop::onLoopThread()) {
    report.error = "probe: called on the event loop";
    return report;
  }
  auto endpoint = parseUrl(url);
  if (!endpoint) {
    report.error = endpoint.error().message;
    return report;
  }
  report.tls = endpoint->tls;
  auto done = std::make_shared<OneShot<ProbeReport>>();
  auto run = [&](auto session) {
    session->probeOnly = true;
    loop::dispatch([session, e = std::move(*endpoint), timeout, done, report]() mutable {
      session->startDial(std::move(e), timeout, [session, done, report](Status st) mutable {
        auto since = [](const std::optional<Duration>& d) { return d.value_or(Duration{}); };
        report.connected = session->connectedAfter.has_value();
        report.connectTime = since(session->connectedAfter);
        report.secured = session->securedAfter.has_value();
        if (report.secured) report.tlsTime = *session->securedAfter - *session->connectedAfter;
        if (!st) report.error = st.error().message;
        report.elapsed = std::chrono::steady_clock::now() - session->dialStart;
        session->shutdown();
        done->set(std::move(report));
      });
    });
  };
  if (endpoint->tls) {
    auto ctx = makeTlsContext();
    if (!ctx) {
      report.error = ctx.error().message;
      return report;
    }
    run(std::make_shared<WsSession<true>>(ctx->get(), Limits{}, std::move(proxy)));
  } else {
    run(std::make_shared<WsSession<false>>(nullptr, Limits{}, std::move(proxy)));
  }
  return done->wait();
}

Result<ConnectionPtr> dial(const std::string& url, Duration timeout, Limits limits,
                           std::optional<ProxyURL> proxy) {
  if (loop::onLoopThread()) return fail("dial: called on the event loop");
  auto done = std::make_shared<OneShot<Result<ConnectionPtr>>>();
  asyncDial(url, timeout, limits, std::move(proxy),
            [done](Result<ConnectionPtr> r) { done->set(std::move(r)); });
  return done->wait();
}

}  // namespace tolvane::ws
