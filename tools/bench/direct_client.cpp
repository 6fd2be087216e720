#include "direct_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include "platform/beast/headers.h"

#include <optional>
#include <vector>

namespace bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

struct Connection {
  explicit Connection(net::io_context& io) : socket(io) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  bool open = false;
};
using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace

// Handlers under way hold shared ownership of this object, so it can outlive the DirectClient that
// made it.
struct DirectClient::Impl : std::enable_shared_from_this<DirectClient::Impl> {
  Impl(net::io_context& context, std::uint16_t port)
      : io(context), endpoint(net::ip::make_address_v4("127.0.0.1"), port) {}

  void send(AnswerFn done) {
    ConnectionPtr conn;
    // Takes the connection returned last. Entries in `idle` are already connected, so a new one
    // alone goes through `async_connect`.
    if (!idle.empty()) {
      conn = std::move(idle.back());
      idle.pop_back();
    } else {
      conn = std::make_shared<Connection>(io);
    }
    if (conn->open) return write(conn, std::move(done));
    conn->socket.async_connect(endpoint, [self = shared_from_this(), conn,
                                          done = std::move(done)](error_code ec) mutable {
      if (ec) return done("direct: connect: " + ec.message());
      error_code ignored;
      conn->socket.set_option(tcp::no_delay(true), ignored);
      conn->open = true;
      self->write(conn, std::move(done));
    });
  }

  void write(const ConnectionPtr& conn, AnswerFn done) {
    // The handler holds its own reference to the request text: a later `begin` may replace the
    // member without freeing bytes still being sent.
    net::async_write(conn->socket, net::buffer(*request),
                     [self = shared_from_this(), conn, request = request,
                      done = std::move(done)](error_code ec, std::size_t) mutable {
                       if (ec) return self->drop(conn, std::move(done), "write", ec);
                       self->read(conn, std::move(done));
                     });
  }

  void read(const ConnectionPtr& conn, AnswerFn done) {
    // A parser handles one message, so each answer needs a new one. The buffer stays with the
    // connection because it may hold bytes read ahead.
    conn->parser.emplace();
    conn->parser->body_limit(64ull << 20);
    http::async_read(conn->socket, conn->buffer, *conn->parser,
                     [self = shared_from_this(), conn, expected = expected,
                      done = std::move(done)](error_code ec, std::size_t) mutable {
                       if (ec) return self->drop(conn, std::move(done), "read", ec);
                       auto& res = conn->parser->get();
                       std::string error;
                       if (res.result_int() != 200) {
                         error = "direct: status " + std::to_string(res.result_int());
                       } else if (res[http::field::content_type] != expected->contentType) {
                         error = "direct: wrong content type";
                       } else if (res.body() != expected->bytes) {
                         error = "direct: wrong body (" + std::to_string(res.body().size()) + " bytes)";
                       }
                       // Returned before `done` runs, so a send made from the callback can reuse
                       // it. A wrong answer doesn't bar reuse, since the message was still read to
                       // its end.
                       if (res.keep_alive()) self->idle.push_back(conn);
                       done(std::move(error));
                     });
  }

  // The connection isn't put back in `idle`, so it is freed when the last handler holding it goes.
  void drop(const ConnectionPtr& conn, AnswerFn done, const char* stage, error_code ec) {
    error_code ignored;
    conn->socket.close(ignored);
    done(std::string("direct: ") + stage + ": " + ec.message());
  }

  net::io_context& io;
  tcp::endpoint endpoint;
  std::vector<ConnectionPtr> idle;
  std::shared_ptr<const std::string> request;
  // Not owned: the scenario's resource must outlive the requests checked against it.
  const Resource* expected = nullptr;
};

DirectClient::DirectClient(net::io_context& io, std::uint16_t terminalPort)
    : impl(std::make_shared<Impl>(io, terminalPort)) {}

DirectClient::~DirectClient() = default;

void DirectClient::begin(const Scenario& scenario) {
  const Resource& r = *scenario.resource;
  std::string host = "Host: 127.0.0.1:" + std::to_string(impl->endpoint.port()) + "\r\n";
  std::string text;
  if (scenario.method == Method::Post) {
    text = "POST " + r.path + " HTTP/1.1\r\n" + host + "Content-Type: " + r.contentType +
           "\r\nContent-Length: " + std::to_string(r.bytes.size()) + "\r\n\r\n" + r.bytes;
  } else {
    text = "GET " + r.path + " HTTP/1.1\r\n" + host + "\r\n";
  }
  impl->request = std::make_shared<const std::string>(std::move(text));
  impl->expected = &r;
}

void DirectClient::send(AnswerFn done) { impl->send(std::move(done)); }

}  // namespace bench
