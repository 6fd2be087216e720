/*
 * Gives tests two kinds of WebSocket server on loopback. The main one runs its sockets on a single
 * I/O thread: an accepted socket becomes a StreamPeer, which goes through the TLS handshake if
 * there is one, the upgrade request and the chosen answer, and is handed to the test as a
 * WsTestPeer. Test threads send by posting to that thread and waiting for the result, and receive
 * by waiting on state it records under the peer's mutex. The other server answers one upgrade by
 * hand on its own thread, then leaves the raw socket to a callback.
 */
#include "support/ws_test_server.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include "platform/beast/tls_headers.h"
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <strings.h>
#include <thread>
#include <type_traits>

namespace tolvane::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Upgrade = WsTestServerOptions::Upgrade;

namespace {

// How long a peer's send waits for the I/O thread.
constexpr auto kOpWait = std::chrono::seconds(10);

// What server and peers share: the I/O context outlives every socket.
struct ServerCore {
  net::io_context ioc{1};
  // Set when the server starts to shut down; sends and drops then return at once instead of
  // waiting for a thread that may have finished.
  std::atomic<bool> stopping{false};
};

struct Outgoing {
  enum class Kind { Text, Binary, Ping, Close } kind;
  std::string data;
  uint16_t code = 0;
};

}  // namespace

std::optional<std::string> WsUpgradeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // name need not end in a null character, so the sizes are compared first and bound the
    // comparison.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

struct WsTestPeer::Impl : std::enable_shared_from_this<WsTestPeer::Impl> {
  explicit Impl(std::shared_ptr<ServerCore> c) : core(std::move(c)) {}
  virtual ~Impl() = default;

  // On the I/O thread.
  virtual void write(const Outgoing& o, std::function<void(bool)> done) = 0;
  virtual void closeSocket() = 0;

  // Runs o on the I/O thread after the writes queued before it.
  bool send(Outgoing o) {
    if (core->stopping) return false;
    // The promise is shared because this call may give up first; the queued entry then still
    // completes it later. So false after a timeout does not mean that the message was not sent.
    auto result = std::make_shared<std::promise<bool>>();
    auto future = result->get_future();
    net::post(core->ioc, [self = shared_from_this(), o = std::move(o), result]() mutable {
      self->queue.emplace_back(std::move(o), [result](bool ok) { result->set_value(ok); });
      // A write in progress calls writeNext() when it ends, and Beast allows one write at a time,
      // so a second one must not start here.
      if (!self->writing) self->writeNext();
    });
    // Must not be reached on the I/O thread: the wait would block the very thread that has to do
    // the write.
    if (future.wait_for(kOpWait) != std::future_status::ready) return false;
    return future.get();
  }

  void writeNext() {
    if (queue.empty()) {
      writing = false;
      return;
    }
    writing = true;
    // The entry stays at the front until its write completes, since the operation reads from
    // o.data; adding to the back of a deque leaves this reference valid.
    Outgoing& o = queue.front().first;
    if (o.kind == Outgoing::Kind::Close) {
      // The close op ends only with the closing handshake; the caller is
      // told once it has started.
      auto report = std::move(queue.front().second);
      write(o, [self = shared_from_this()](bool) {
        self->queue.pop_front();
        self->writeNext();
      });
      report(true);
      return;
    }
    write(o, [self = shared_from_this()](bool ok) {
      auto report = std::move(self->queue.front().second);
      self->queue.pop_front();
      report(ok);
      self->writeNext();
    });
  }

  // inbox is emptied by receive(), while all and allText keep the whole history, with the same
  // index for the same message.
  void recordMessage(std::string m, bool text) {
    std::lock_guard lock(mu);
    inbox.push_back(m);
    all.push_back(std::move(m));
    allText.push_back(text);
    cv.notify_all();
  }

  void recordEnd() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }

  std::shared_ptr<ServerCore> core;  // first: destroyed after the sockets

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  WsUpgradeRequest upgradeRequest;
  std::deque<std::string> inbox;
  std::vector<std::string> all;
  std::vector<bool> allText;
  std::vector<std::string> pongPayloads;
  size_t pingCount = 0;
  std::optional<uint16_t> closeCode;
  bool ended = false;

  // I/O thread only.
  std::deque<std::pair<Outgoing, std::function<void(bool)>>> queue;
  bool writing = false;
};

namespace {

template <bool kTls>
class StreamPeer final : public WsTestPeer::Impl {
  using Next = std::conditional_t<kTls, ssl::stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  using Ready = std::function<void(std::shared_ptr<WsTestPeer::Impl>)>;

  StreamPeer(std::shared_ptr<ServerCore> c, tcp::socket socket, ssl::context* ctx)
      : Impl(std::move(c)), ws(makeStream(std::move(socket), ctx)) {}

  // On the I/O thread: runs the server's side of the opening handshake as
  // options say, then hands the peer to ready.
  void start(Upgrade upgrade, int rejectStatus, bool completeTls, Ready ready) {
    mode = upgrade;
    status = rejectStatus;
    onReady = std::move(ready);
    if constexpr (kTls) {
      // Hands the peer out before any handshake byte is read or sent, which leaves the client
      // waiting in its TLS handshake.
      if (!completeTls) return onReady(self());
      ws.next_layer().async_handshake(ssl::stream_base::server, [s = self()](error_code ec) {
        // onReady is not called on this path, so waitForConnection() does not return such a peer,
        // though connectionCount() counts it.
        if (ec) return s->recordEnd();
        s->readUpgrade();
      });
    } else {
      (void)completeTls;
      readUpgrade();
    }
  }

  void write(const Outgoing& o, std::function<void(bool)> done) override {
    // The trailing pack lets one handler fit operations that report a byte count and those that
    // report an error alone. done gets true for success.
    auto report = [s = self(), done = std::move(done)](error_code ec, auto&&...) { done(!ec); };
    switch (o.kind) {
      case Outgoing::Kind::Text:
      case Outgoing::Kind::Binary:
        ws.text(o.kind == Outgoing::Kind::Text);
        ws.async_write(net::buffer(o.data), std::move(report));
        break;
      case Outgoing::Kind::Ping:
        ws.async_ping(websocket::ping_data(o.data.data(), o.data.size()), std::move(report));
        break;
      case Outgoing::Kind::Close:
        // The client's answer is read by the close operation itself, which
        // does not call the control callback.
        ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(o.code), o.data),
                       [s = self(), report = std::move(report)](error_code ec) {
                         s->recordCloseFrame();
                         report(ec);
                       });
        break;
    }
  }

  // Closes the TCP socket directly, without a close frame or TLS shutdown, and makes pending
  // operations end with errors.
  void closeSocket() override { beast::get_lowest_layer(ws).close(); }

  // After a close frame from the client has been read.
  void recordCloseFrame() {
    auto code = ws.reason().code;
    if (code == websocket::close_code::none) return;
    std::lock_guard lock(mu);
    closeCode = static_cast<uint16_t>(code);
    cv.notify_all();
  }

 private:
  using Ws = websocket::stream<Next>;

  static Ws makeStream(tcp::socket socket, ssl::context* ctx) {
    if constexpr (kTls) {
      return Ws(std::move(socket), *ctx);
    } else {
      (void)ctx;
      return Ws(std::move(socket));
    }
  }

  std::shared_ptr<StreamPeer> self() {
    return std::static_pointer_cast<StreamPeer>(shared_from_this());
  }

  void readUpgrade() {
    http::async_read(ws.next_layer(), buffer, request,
                     [s = self()](error_code ec, std::size_t) { s->onUpgradeRequest(ec); });
  }

  void onUpgradeRequest(error_code ec) {
    if (ec) return recordEnd();
    {
      std::lock_guard lock(mu);
      upgradeRequest.method = std::string(request.method_string());
      upgradeRequest.target = std::string(request.target());
      for (const auto& field : request) {
        upgradeRequest.headers.emplace_back(std::string(field.name_string()),
                                            std::string(field.value()));
      }
    }
    switch (mode) {
      case Upgrade::NoAnswer:
        // Nothing is being read after this, so a client that hangs up goes unnoticed and
        // waitForDisconnect() runs into its timeout.
        return onReady(self());
      case Upgrade::Reject: {
        refusal.result(static_cast<unsigned>(status));
        refusal.version(11);
        refusal.set(http::field::connection, "close");
        refusal.body() = "upgrade refused by test server";
        refusal.prepare_payload();
        // By the time the test gets a refused peer, its socket is closed and its end recorded, so
        // waitForDisconnect() succeeds at once. A failed write is handled the same way.
        http::async_write(ws.next_layer(), refusal, [s = self()](error_code, std::size_t) {
          s->closeSocket();
          s->recordEnd();
          s->onReady(s);
        });
        return;
      }
      case Upgrade::Accept:
        break;
    }
    ws.read_message_max(0);
    // No handshake or idle timeout and no automatic pings: the pings a client sees are those from
    // sendPing().
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    // Captures this rather than self(): ws stores the callback, so a shared pointer would keep the
    // peer alive through its own member.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(mu);
      if (kind == websocket::frame_type::pong) {
        pongPayloads.emplace_back(payload.data(), payload.size());
      } else if (kind == websocket::frame_type::ping) {
        ++pingCount;
      } else if (kind == websocket::frame_type::close) {
        closeCode = ws.reason().code;
      }
      cv.notify_all();
    });
    ws.async_accept(request, [s = self()](error_code e) {
      if (e) return s->recordEnd();
      s->onReady(s);
      s->readNext();
    });
  }

  // A pending read also drives the control frames: during it Beast answers pings, calls the
  // control callback and takes part in the closing handshake. The loop ends with the first error.
  void readNext() {
    ws.async_read(buffer, [s = self()](error_code ec, std::size_t) {
      if (ec) {
        if (ec == websocket::error::closed) s->recordCloseFrame();
        s->closeSocket();
        return s->recordEnd();
      }
      s->recordMessage(beast::buffers_to_string(s->buffer.data()), s->ws.got_text());
      // async_read() appends to the buffer; without this, "b" after "a" would be recorded as "ab".
      s->buffer.consume(s->buffer.size());
      s->readNext();
    });
  }

  Ws ws;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::response<http::string_body> refusal;
  Upgrade mode = Upgrade::Accept;
  int status = 403;
  Ready onReady;
};

}  // namespace

WsTestPeer::WsTestPeer(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
WsTestPeer::~WsTestPeer() = default;

WsUpgradeRequest WsTestPeer::request() const {
  std::lock_guard lock(impl->mu);
  return impl->upgradeRequest;
}

bool WsTestPeer::sendText(std::string_view message) {
  return impl->send({Outgoing::Kind::Text, std::string(message)});
}

bool WsTestPeer::sendBinary(std::string_view message) {
  return impl->send({Outgoing::Kind::Binary, std::string(message)});
}

bool WsTestPeer::sendPing(std::string_view payload) {
  return impl->send({Outgoing::Kind::Ping, std::string(payload)});
}

bool WsTestPeer::sendClose(uint16_t code, std::string_view reason) {
  return impl->send({Outgoing::Kind::Close, std::string(reason), code});
}

std::optional<std::string> WsTestPeer::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl->mu);
  // Looks at the inbox alone: messages that came before a disconnect can still be fetched, while
  // an empty inbox waits out the timeout even after one.
  if (!impl->cv.wait_for(lock, timeout, [&] { return !impl->inbox.empty(); })) return std::nullopt;
  std::string m = std::move(impl->inbox.front());
  impl->inbox.pop_front();
  return m;
}

std::vector<std::string> WsTestPeer::received() const {
  std::lock_guard lock(impl->mu);
  return impl->all;
}

std::vector<bool> WsTestPeer::receivedAsText() const {
  std::lock_guard lock(impl->mu);
  return impl->allText;
}

bool WsTestPeer::waitForPongs(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl->mu);
  return impl->cv.wait_for(lock, timeout, [&] { return impl->pongPayloads.size() >= n; });
}

bool WsTestPeer::waitForPings(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl->mu);
  return impl->cv.wait_for(lock, timeout, [&] { return impl->pingCount >= n; });
}

std::vector<std::string> WsTestPeer::pongs() const {
  std::lock_guard lock(impl->mu);
  return impl->pongPayloads;
}

std::optional<uint16_t> WsTestPeer::waitForCloseFrame(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl->mu);
  impl->cv.wait_for(lock, timeout, [&] { return impl->closeCode.has_value(); });
  return impl->closeCode;
}

void WsTestPeer::drop() {
  if (impl->core->stopping) return;
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  net::post(impl->core->ioc, [s = impl, done] {
    s->closeSocket();
    done->set_value();
  });
  future.wait_for(kOpWait);
}

bool WsTestPeer::waitForDisconnect(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl->mu);
  return impl->cv.wait_for(lock, timeout, [&] { return impl->ended; });
}

// core is shared with the peers because a test may keep a peer longer than the server, and its
// socket still needs the I/O context.
struct WsTestServer::Impl {
  explicit Impl(WsTestServerOptions o)
      : options(std::move(o)),
        core(std::make_shared<ServerCore>()),
        acceptor(core->ioc),
        tlsContext(ssl::context::tls_server) {}

  void acceptNext() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      // Closing the acceptor in the destructor ends here too; not accepting again lets the I/O
      // thread run out of work.
      if (ec || core->stopping) return;
      Upgrade upgrade;
      int status;
      {
        // Both values are read at accept time, so setUpgrade() affects connections accepted after
        // it, not ones already under way.
        std::lock_guard lock(mu);
        ++accepted;
        upgrade = options.upgrade;
        status = options.rejectStatus;
      }
      auto ready = [this](std::shared_ptr<WsTestPeer::Impl> p) {
        std::lock_guard lock(mu);
        // Peers are listed in the order in which they became ready, which can differ from the
        // order of accepting.
        peers.push_back(std::make_shared<WsTestPeer>(std::move(p)));
        cv.notify_all();
      };
      if (tls) {
        auto p = std::make_shared<StreamPeer<true>>(core, std::move(socket), &tlsContext);
        // Stored before start(), so that the destructor also closes peers that never become ready.
        live.push_back(p);
        p->start(upgrade, status, options.completeTls, ready);
      } else {
        auto p = std::make_shared<StreamPeer<false>>(core, std::move(socket), nullptr);
        live.push_back(p);
        p->start(upgrade, status, true, ready);
      }
      acceptNext();
    });
  }

  WsTestServerOptions options;  // upgrade and rejectStatus guarded by mu
  std::shared_ptr<ServerCore> core;
  tcp::acceptor acceptor;
  ssl::context tlsContext;
  bool tls = false;
  uint16_t boundPort = 0;
  std::thread thread;

  // Every peer ever started, to close them all at the end (I/O thread only).
  std::vector<std::shared_ptr<WsTestPeer::Impl>> live;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<WsTestPeerPtr> peers;
  size_t handedOut = 0;
  size_t accepted = 0;
};

WsTestServer::WsTestServer(WsTestServerOptions options)
    : impl(std::make_unique<Impl>(std::move(options))) {
  error_code ec;
  if (!impl->options.certPem.empty() && !impl->options.keyPem.empty()) {
    impl->tls = true;
    const auto& cert = impl->options.certPem;
    const auto& key = impl->options.keyPem;
    impl->tlsContext.use_certificate_chain(net::buffer(cert.data(), cert.size()), ec);
    if (!ec) impl->tlsContext.use_private_key(net::buffer(key.data(), key.size()), ssl::context::pem, ec);
    if (ec) ADD_FAILURE() << "test server certificate: " << ec.message();
  }
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    ADD_FAILURE() << "test server cannot listen: " << ec.message();
    // Leaves port 0 and no thread; hence the joinable() check in the destructor.
    return;
  }
  impl->boundPort = impl->acceptor.local_endpoint(ec).port();
  // The first accept has to be pending before the thread starts, or run() would return at once.
  impl->acceptNext();
  impl->thread = std::thread([core = impl->core] { core->ioc.run(); });
}

WsTestServer::~WsTestServer() {
  // Set first, so that new sends are turned away and a connection accepted from now on is not
  // started.
  impl->core->stopping = true;
  // Close everything on the I/O thread; the pending operations then end
  // with errors and the thread runs out of work.
  net::post(impl->core->ioc, [i = impl.get()] {
    error_code ec;
    i->acceptor.close(ec);
    for (auto& p : i->live) p->closeSocket();
    i->live.clear();
  });
  if (impl->thread.joinable()) impl->thread.join();
}

uint16_t WsTestServer::port() const { return impl->boundPort; }

std::string WsTestServer::url(std::string_view path) const {
  return std::string(impl->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

void WsTestServer::setUpgrade(WsTestServerOptions::Upgrade upgrade, int rejectStatus) {
  std::lock_guard lock(impl->mu);
  impl->options.upgrade = upgrade;
  impl->options.rejectStatus = rejectStatus;
}

WsTestPeerPtr WsTestServer::waitForConnection(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl->mu);
  if (!impl->cv.wait_for(lock, timeout, [&] { return impl->peers.size() > impl->handedOut; })) {
    return nullptr;
  }
  // With two peers ready, the first call gets peers[0], the second peers[1] and a third waits for
  // a new one.
  return impl->peers[impl->handedOut++];
}

size_t WsTestServer::connectionCount() const {
  std::lock_guard lock(impl->mu);
  return impl->accepted;
}

namespace {

std::string webSocketAccept(const std::string& clientKey) {
  std::string text = clientKey + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  // A SHA-1 digest has 20 bytes, which become 28 base64 characters plus the null that
  // EVP_EncodeBlock adds but does not count, so 64 bytes are enough.
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// A TCP socket listening on 127.0.0.1, on a port of the system's choosing,
// which it puts in `port`; the sockets it accepts inherit `receiveBuffer`.
int listenOnLoopback(std::uint16_t& port, int receiveBuffer) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(listener, 0);
  if (listener < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0 here, so bind() picks a free port and getsockname() reads it back.
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  port = ntohs(addr.sin_port);
  return listener;
}

// Reads the upgrade request up to its blank line and answers it.
void answerUpgrade(int fd) {
  std::string request;
  char buf[4096];
  // A read may deliver any part of the request, even half of the blank line, so the whole text is
  // searched again each time.
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string key;
  auto at = request.find("Sec-WebSocket-Key: ");
  // 19 is the length of the searched text. With at = 50 and the line end at 93, the key has 93 -
  // 50 - 19 = 24 characters.
  if (at != std::string::npos) key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                      webSocketAccept(key) + "\r\n\r\n";
  (void)::write(fd, reply.data(), reply.size());
}

}  // namespace

// Serves a single client. The socket listens before the thread starts, so url() works as soon as
// the constructor returns.
RawUpgradePeer::RawUpgradePeer(std::function<void(int fd)> serve, int receiveBuffer) {
  listener = listenOnLoopback(port, receiveBuffer);
  worker = std::thread([this, serve = std::move(serve)] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    fd = c;
    answerUpgrade(c);
    serve(c);
  });
}

// Wakes the worker where it may block: shutting down the listener ends a waiting accept() on
// Linux, and shutting down fd ends socket reads in serve. The listener is closed only after the
// join, so that its number cannot be reused while the worker may still use it.
RawUpgradePeer::~RawUpgradePeer() {
  ::shutdown(listener, SHUT_RDWR);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  worker.join();
  ::close(listener);
}

std::string RawUpgradePeer::url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }

}  // namespace tolvane::testing
