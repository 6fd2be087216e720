/*
 * Answers the bench's HTTP requests from prebuilt bodies and echoes posted ones.
 * Terminal::listen() binds the acceptor and starts the accept loop, which gives each socket its
 * own HTTP session; that session calls answer() once a request has been read in full. The loop's
 * handler shares ownership of Impl, while sessions hold only a pointer to the resources. Until
 * listen() has succeeded in opening the acceptor, port() gives 0.
 */
#include "terminal.h"

#include "loopback_server.h"

namespace bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Bodies the bench posts reach a few MiB; a client that asks to wait for
// "100 Continue" gets it.
const loopback::HttpOptions kHttpOptions{.bodyLimit = 64ull << 20, .answerContinue = true};

loopback::Routed answer(const Resources& resources, loopback::Request& req, loopback::Response& res) {
  // The session closes the connection after the answer unless this is set, so the client's own
  // wish decides.
  res.keep_alive(req.keep_alive());
  std::string_view target(req.target().data(), req.target().size());
  if (req.method() == http::verb::get && target == "/api/status") {
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"status":"ready"})";
  } else if (req.method() == http::verb::post && target == "/echo") {
    auto type = req[http::field::content_type];
    res.set(http::field::content_type, type.empty() ? beast::string_view("application/octet-stream") : type);
    res.body() = std::move(req.body());
  } else if (const Resource* r = req.method() == http::verb::get ? resources.find(target) : nullptr) {
    // The whole target has to match: "/json/128?x=1" finds nothing and gets the 404 below.
    res.set(http::field::content_type, r->contentType);
    res.body() = r->bytes;
  } else {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain");
    res.body() = "no such resource";
  }
  return loopback::Routed::Answered;
}

}  // namespace

struct Terminal::Impl : std::enable_shared_from_this<Terminal::Impl> {
  Impl(net::io_context& io, const Resources& r) : acceptor(io), resources(r) {}

  void accept() {
    loopback::acceptEach(acceptor, [self = shared_from_this()](tcp::socket socket) {
      // Sessions may outlast Impl, so they get the resources' address rather than a reference
      // through `self`.
      const Resources* served = &self->resources;
      loopback::serveHttp(std::move(socket), kHttpOptions,
                          [served](loopback::Request& req, loopback::Response& res, beast::tcp_stream&) {
                            return answer(*served, req, res);
                          });
    });
  }

  tcp::acceptor acceptor;
  const Resources& resources;
};

Terminal::Terminal(net::io_context& io, const Resources& resources)
    : impl(std::make_shared<Impl>(io, resources)) {}

Terminal::~Terminal() {
  error_code ignored;
  // Cancels the pending accept; its handler then goes away and releases its hold on Impl.
  impl->acceptor.close(ignored);
}

std::string Terminal::listen() {
  std::string error = loopback::listen(impl->acceptor, "terminal");
  if (error.empty()) impl->accept();
  return error;
}

std::uint16_t Terminal::port() const { return loopback::portOf(impl->acceptor); }

}  // namespace bench
