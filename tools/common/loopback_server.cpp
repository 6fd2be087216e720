/*
 * Runs accept loops, HTTP connections and WebSocket connections as chains of asynchronous steps,
 * each completion handler starting the next. An HttpSession loops through header, optional 100
 * Continue, body and answer; a route may instead move the stream out, which ends that loop, and a
 * WsSession can carry on with it. Both session kinds live through the shared pointer in their
 * pending handlers, so a chain that starts no further step frees its session.
 */
#include "loopback_server.h"

#include <optional>
#include <utility>

namespace loopback {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

// Each step runs only if the one before succeeded, so `ec` still holds the first failure when the
// text is built.
std::string listen(tcp::acceptor& acceptor, std::string_view who) {
  error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::string(who) + ": cannot listen on 127.0.0.1: " + ec.message();
  return {};
}

std::uint16_t portOf(const tcp::acceptor& acceptor) {
  error_code ec;
  return acceptor.local_endpoint(ec).port();
}

void acceptEach(tcp::acceptor& acceptor, std::function<void(tcp::socket)> take) {
  // `take` moves from handler to handler, so whatever it owns, the acceptor's owner included,
  // lives exactly as long as the loop.
  acceptor.async_accept([&acceptor, take = std::move(take)](error_code ec, tcp::socket socket) mutable {
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      take(std::move(socket));
    }
    acceptEach(acceptor, std::move(take));
  });
}

void closeNow(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

namespace {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, const HttpOptions& o, Route r)
      : stream(std::move(socket)), options(o), route(std::move(r)) {}

  void readHeader() {
    // A parser handles one message only, hence a new one per request. `buffer` stays, as it may
    // already hold the start of the next request.
    parser.emplace();
    parser->body_limit(options.bodyLimit);
    // Set once per request: the same deadline covers the idle wait, the header, the body and the
    // writing of the answer.
    if (options.readLimit.count() > 0) stream.expires_after(options.readLimit);
    http::async_read_header(stream, buffer, *parser, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->onHeader();
    });
  }

 private:
  void onHeader() {
    if (options.answerContinue && beast::iequals(parser->get()[http::field::expect], "100-continue")) {
      // The handler holds `cont` because async_write keeps only a reference to it.
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream, *cont, [self = shared_from_this(), cont](error_code ec, std::size_t) {
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream, buffer, *parser, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      self->answer();
    });
  }

  void answer() {
    auto& req = parser->get();
    auto res = std::make_shared<Response>(http::status::ok, req.version());
    // After a handover `stream` is moved from and must not be touched; with no operation pending,
    // the session ends here.
    if (route(req, *res, stream) == Routed::HandedOver) return;
    res->prepare_payload();
    http::async_write(stream, *res, [self = shared_from_this(), res](error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) return self->close();
      self->readHeader();
    });
  }

  void close() { closeNow(stream.socket()); }

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  const HttpOptions options;
  Route route;
};

}  // namespace

void serveHttp(tcp::socket socket, const HttpOptions& options, Route route) {
  std::make_shared<HttpSession>(std::move(socket), options, std::move(route))->readHeader();
}

WsSession::WsSession(beast::tcp_stream stream, const WsOptions& options) : ws(std::move(stream)) {
  ws.read_message_max(options.readMessageMax);
  ws.auto_fragment(options.autoFragment);
}

void WsSession::accept(Request req) {
  // The deadline left from the HTTP reading would otherwise cut the WebSocket connection; the
  // stream's own timeouts replace it.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
  ws.text(true);
  ws.async_accept(req, [self = shared_from_this()](error_code ec) {
    // A failed handshake calls neither opened() nor ended().
    if (ec) return;
    self->opened();
    self->read();
  });
}

void WsSession::read() {
  ws.async_read(buffer, [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) return self->ended();
    auto data = self->buffer.cdata();
    // The view points into `buffer` and is valid only during received(). Without the consume
    // below, the next message would be appended to this one.
    self->received(std::string_view(static_cast<const char*>(data.data()), data.size()));
    self->buffer.consume(self->buffer.size());
    self->read();
  });
}

// The front of the queue is the message being sent, since the stream allows one write at a time.
// Writing A, B, C starts A at size 1; B and C wait for writeNext(). A message stays queued until
// sent, which keeps its bytes alive.
void WsSession::write(std::shared_ptr<const std::string> message) {
  queue.push_back(std::move(message));
  if (queue.size() == 1) writeNext();
}

void WsSession::writeNext() {
  ws.async_write(net::buffer(*queue.front()), [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) return;  // the read fails too and reports the loss
    self->queue.pop_front();
    if (!self->queue.empty()) self->writeNext();
  });
}

void WsSession::drop() { closeNow(beast::get_lowest_layer(ws).socket()); }

}  // namespace loopback
