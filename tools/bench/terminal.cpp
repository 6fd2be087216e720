#include "terminal.h"

#include <boost/asio/ip/tcp.hpp>
#include "beast_headers.h"

#include <optional>

namespace bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::uint64_t kBodyLimit = 64ull << 20;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Resources& r) : stream(std::move(socket)), resources(r) {}

  void start() { readHeader(); }

 private:
  void readHeader() {
    parser.emplace();
    parser->body_limit(kBodyLimit);
    http::async_read_header(stream, buffer, *parser,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->onHeader();
                            });
  }

  // A client that asked to wait for "100 Continue" gets it, as any real
  // server does, rather than a stall until its own timer gives up.
  void onHeader() {
    auto expect = parser->get()[http::field::expect];
    if (beast::iequals(expect, "100-continue")) {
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
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req.version());
    res->keep_alive(req.keep_alive());
    std::string_view target(req.target().data(), req.target().size());
    if (req.method() == http::verb::get && target == "/api/status") {
      res->set(http::field::content_type, "application/json");
      res->body() = R"({"status":"ready"})";
    } else if (req.method() == http::verb::post && target == "/echo") {
      auto type = req[http::field::content_type];
      res->set(http::field::content_type,
               type.empty() ? beast::string_view("application/octet-stream") : type);
      res->body() = std::move(req.body());
    } else if (const Resource* r = req.method() == http::verb::get ? resources.find(target) : nullptr) {
      res->set(http::field::content_type, r->contentType);
      res->body() = r->bytes;
    } else {
      res->result(http::status::not_found);
      res->set(http::field::content_type, "text/plain");
      res->body() = "no such resource";
    }
    res->prepare_payload();
    http::async_write(stream, *res, [self = shared_from_this(), res](error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) return self->close();
      self->readHeader();
    });
  }

  void close() {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  const Resources& resources;
};

}  // namespace

struct Terminal::Impl : std::enable_shared_from_this<Terminal::Impl> {
  Impl(net::io_context& io, const Resources& r) : acceptor(io), resources(r) {}

  void accept() {
    acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(socket), self->resources)->start();
      }
      self->accept();
    });
  }

  tcp::acceptor acceptor;
  const Resources& resources;
};

Terminal::Terminal(net::io_context& io, const Resources& resources)
    : impl(std::make_shared<Impl>(io, resources)) {}

Terminal::~Terminal() {
  error_code ignored;
  impl->acceptor.close(ignored);
}

std::string Terminal::listen() {
  error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return "terminal: cannot listen on 127.0.0.1: " + ec.message();
  impl->accept();
  return {};
}

std::uint16_t Terminal::port() const {
  error_code ec;
  return impl->acceptor.local_endpoint(ec).port();
}

}  // namespace bench
