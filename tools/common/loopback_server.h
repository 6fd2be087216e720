// The servers of the bench and the fleet simulation, on 127.0.0.1 only:
// the listener, an HTTP/1.1 connection with keep-alive that a route answers,
// and the WebSocket connection a portal takes over from an upgrade request.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include "platform/beast/headers.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace loopback {

using tcp = boost::asio::ip::tcp;
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Opens `acceptor` on 127.0.0.1, on a port of the system's choosing.
// Returns "<who>: cannot listen on 127.0.0.1: <reason>", or empty.
std::string listen(tcp::acceptor& acceptor, std::string_view who);
// The port `acceptor` listens on; 0 when it is not open.
std::uint16_t portOf(const tcp::acceptor& acceptor);

// Accepts connections until the acceptor is closed and hands each, with
// Nagle's delay off, to `take`. The acceptor must live until the loop has
// seen it closed: `take` holds its owner.
void acceptEach(tcp::acceptor& acceptor, std::function<void(tcp::socket)> take);

// Ends a TCP connection at once, both ways, without a WebSocket close.
void closeNow(tcp::socket& socket);

// What a route did with a request.
enum class Routed {
  Answered,    // `res` is sent, then the next request is read (or the connection ends)
  HandedOver,  // the route moved the stream and the request away (an upgrade)
};

// Fills `res` (made 200 with the request's HTTP version, no fields) for
// `req`, or takes `stream` and `req` away. The answer is sent with its
// payload prepared; the connection ends after it unless it keeps alive.
using Route = std::function<Routed(Request& req, Response& res, boost::beast::tcp_stream& stream)>;

struct HttpOptions {
  std::uint64_t bodyLimit = 1 << 20;
  // How long the next request may take to arrive in full; zero: no limit.
  std::chrono::seconds readLimit{0};
  // A request that asks to wait for "100 Continue" gets it before its body
  // is read, as any real server does, rather than a stall until the
  // client's own timer gives up.
  bool answerContinue = false;
};

// Serves the requests of one connection with `route` until it ends.
void serveHttp(tcp::socket socket, const HttpOptions& options, Route route);

struct WsOptions {
  std::uint64_t readMessageMax = 1 << 20;
  // Off: every message goes out as one frame.
  bool autoFragment = true;
};

// One WebSocket connection a server took over from an upgrade request:
// text messages, a 10 s limit on the handshake and the close, no idle limit,
// writes queued and sent one after the other. Everything runs on the
// stream's executor; the session lives while an operation of it is pending.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(boost::beast::tcp_stream stream, const WsOptions& options);
  virtual ~WsSession() = default;

  // Answers the upgrade; once it is done, opened() and then received() for
  // every message until the connection ends, then ended().
  void accept(Request req);
  void write(std::shared_ptr<const std::string> message);
  // Ends the TCP connection at once, no close frame, as a server that went
  // away; the pending read ends and ended() follows.
  void drop();

 protected:
  virtual void opened() {}
  virtual void received(std::string_view text) = 0;
  virtual void ended() {}

 private:
  void read();
  void writeNext();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
  boost::beast::flat_buffer buffer;
  std::deque<std::shared_ptr<const std::string>> queue;
};

}  // namespace loopback
