#include "agent/status/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include "platform/beast/headers.h"
#include <charconv>
#include <list>
#include <vector>

#include "agent/status/status.h"
#include "platform/core/format.h"
#include "platform/eventloop/asio_loop.h"

namespace tolvane::status {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

class Session;

}  // namespace

// Everything below is touched on the event loop only, apart from the
// constructor, which runs before any operation is started.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(net::io_context& ioc, ServerLimits l) : acceptor(ioc), retry(ioc), limits(l) {}

  void accept();
  void stop();

  tcp::acceptor acceptor;
  net::steady_timer retry;
  ServerLimits limits;
  bool stopped = false;
  std::list<std::weak_ptr<Session>> sessions;
  // Host header values this server answers, in lower case.
  std::vector<std::string> hosts;
};

namespace {

// "GET /metrics?x HTTP/1.1" -> "/metrics".
std::string_view pathPart(std::string_view target) {
  auto cut = target.find_first_of("?#");
  return cut == std::string_view::npos ? target : target.substr(0, cut);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// A page on the internet whose name is made to resolve to 127.0.0.1 (DNS
// rebinding) reaches this server from the browser with its own name in Host
// and could read the answer; only requests that name this server itself
// are answered. Exactly one Host header is required.
bool hostAllowed(const http::request<http::string_body>& req,
                 const std::vector<std::string>& hosts) {
  if (req.count(http::field::host) != 1) return false;
  const auto value = req[http::field::host];
  const std::string host = lowered(std::string_view(value.data(), value.size()));
  for (const auto& allowed : hosts)
    if (host == allowed) return true;
  return false;
}

// "127.0.0.1:7720", "[::1]:7720": an address as a Host header names it.
std::string hostPort(const net::ip::address& address, std::uint16_t port) {
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

// The Host values that name a server listening as configured on the bound
// port: the bound address, the configured text, and the loopback names.
// A browser leaves out port 80, so there the bare names count as well.
std::vector<std::string> hostsFor(const std::string& listen, const tcp::endpoint& bound) {
  const std::uint16_t port = bound.port();
  std::vector<std::string> hosts{hostPort(bound.address(), port), lowered(listen),
                                 "localhost:" + std::to_string(port),
                                 "127.0.0.1:" + std::to_string(port),
                                 "[::1]:" + std::to_string(port)};
  if (port == 80) {
    for (size_t i = 0, n = hosts.size(); i < n; ++i)
      hosts.push_back(hosts[i].substr(0, hosts[i].rfind(':')));
  }
  return hosts;
}

struct Page {
  http::status status = http::status::ok;
  std::string contentType;
  std::string body;
};

Page route(std::string_view path) {
  if (path == "/") {
    return {http::status::ok, "text/html; charset=utf-8", RenderPage(Capture())};
  }
  if (path == "/metrics") {
    return {http::status::ok, "text/plain; version=0.0.4; charset=utf-8", RenderMetrics(Capture())};
  }
  if (path == "/healthz") {
    Snapshot s = Capture();
    return {Healthy(s) ? http::status::ok : http::status::service_unavailable, "application/json",
            RenderHealth(s)};
  }
  return {http::status::not_found, "text/plain; charset=utf-8", "not found\n"};
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Server::Impl> srv)
      : stream(std::move(socket)), server(std::move(srv)) {
    parser.header_limit(static_cast<std::uint32_t>(server->limits.maxHeaderBytes));
    parser.body_limit(server->limits.maxBodyBytes);
  }

  void run() {
    // One deadline for the whole exchange: a client that trickles its
    // request, or never reads the answer, is cut off when it passes.
    stream.expires_after(server->limits.exchangeTimeout);
    http::async_read(
        stream, buffer, parser,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void close() {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }

  // Still waiting for its request: what the client has sent is not a whole
  // request head yet.
  bool awaitingRequest() const { return reading; }

 private:
  void onRead(beast::error_code ec) {
    reading = false;
    if (ec == http::error::header_limit) {
      reply(http::status::request_header_fields_too_large, "text/plain; charset=utf-8",
            "request header too large\n", false);
      return;
    }
    if (ec == http::error::body_limit) {
      reply(http::status::payload_too_large, "text/plain; charset=utf-8",
            "request body too large\n", false);
      return;
    }
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::operation_aborted) {
      close();
      return;
    }
    if (ec) {
      reply(http::status::bad_request, "text/plain; charset=utf-8", "bad request\n", false);
      return;
    }
    const auto& req = parser.get();
    if (!hostAllowed(req, server->hosts)) {
      reply(http::status::misdirected_request, "text/plain; charset=utf-8",
            "misdirected request\n", false);
      return;
    }
    const bool head = req.method() == http::verb::head;
    if (req.method() != http::verb::get && !head) {
      reply(http::status::method_not_allowed, "text/plain; charset=utf-8", "method not allowed\n",
            false);
      return;
    }
    Page page = route(pathPart(std::string_view(req.target().data(), req.target().size())));
    reply(page.status, page.contentType, std::move(page.body), head);
  }

  void reply(http::status status, std::string_view contentType, std::string body, bool head) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::server, "tolvane");
    res->set(http::field::content_type, contentType);
    // Every answer, errors included: nothing is cached or sniffed, no page
    // may frame it, a followed link names no address, and the page may use
    // nothing but its own inline styles.
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set("Content-Security-Policy",
             "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
    res->set("X-Frame-Options", "DENY");
    res->set("Referrer-Policy", "no-referrer");
    if (status == http::status::method_not_allowed) res->set(http::field::allow, "GET, HEAD");
    res->keep_alive(false);
    res->content_length(body.size());
    if (!head) res->body() = std::move(body);
    http::async_write(stream, *res, [self = shared_from_this(), res](beast::error_code, size_t) {
      self->close();
    });
  }

  beast::tcp_stream stream;
  beast::flat_buffer buffer{8 * 1024};
  http::request_parser<http::string_body> parser;
  std::shared_ptr<Server::Impl> server;
  bool reading = true;
};

Result<tcp::endpoint> parseListen(const std::string& listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size())
    return fail(Sprintf("invalid listen address %s: want address:port", listen));
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string_view portText(listen.data() + colon + 1, listen.size() - colon - 1);
  unsigned port = 0;
  auto [end, err] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (err != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return fail(Sprintf("invalid port in listen address %s", listen));
  beast::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) return fail(Sprintf("invalid address in listen address %s: want an IP address", listen));
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (self->stopped || ec == net::error::operation_aborted) return;
    if (!ec) {
      self->sessions.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
      if (static_cast<int>(self->sessions.size()) >= self->limits.maxConnections) {
        // At the cap, the connection that has waited longest for its
        // request makes room (the list is in the order of accepting): idle
        // or trickling clients cannot hold every slot for the length of the
        // exchange limit, and a monitoring probe, which sends its request at
        // once, always gets through. Connections being answered are kept.
        for (auto it = self->sessions.begin(); it != self->sessions.end(); ++it) {
          auto oldest = it->lock();
          if (oldest && oldest->awaitingRequest()) {
            oldest->close();
            self->sessions.erase(it);
            break;
          }
        }
      }
      if (static_cast<int>(self->sessions.size()) >= self->limits.maxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        auto session = std::make_shared<Session>(std::move(socket), self);
        self->sessions.push_back(session);
        session->run();
      }
    }
    if (!ec) {
      self->accept();
      return;
    }
    // An accept error (too many open files, say) is usually passing; trying
    // again at once would spin the event loop for as long as it lasts.
    self->retry.expires_after(std::chrono::milliseconds(200));
    self->retry.async_wait([self](beast::error_code waited) {
      if (!waited && !self->stopped) self->accept();
    });
  });
}

void Server::Impl::stop() {
  if (stopped) return;
  stopped = true;
  beast::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  for (auto& w : sessions)
    if (auto s = w.lock()) s->close();
  sessions.clear();
}

Result<std::shared_ptr<Server>> Server::Start(const std::string& listen, ServerLimits limits) {
  auto endpoint = parseListen(listen);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto impl = std::make_shared<Impl>(loop::ioContext(), limits);
  beast::error_code ec;
  auto failed = [&](const char* step) {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    return fail(Sprintf("%s %s: %s", step, listen, ec.message()));
  };
  // No operation is pending yet, so setting the acceptor up here, off the
  // loop, is safe; from the first accept on only the loop touches it.
  if (impl->acceptor.open(endpoint->protocol(), ec); ec) return failed("open");
  if (impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec)
    return failed("listen");
  if (impl->acceptor.bind(*endpoint, ec); ec) return failed("listen");
  if (impl->acceptor.listen(net::socket_base::max_listen_connections, ec); ec)
    return failed("listen");
  auto bound = impl->acceptor.local_endpoint(ec);
  if (ec) return failed("listen");

  std::shared_ptr<Server> server(new Server());
  server->impl = impl;
  server->boundPort = bound.port();
  impl->hosts = hostsFor(listen, bound);
  net::post(loop::ioContext(), [impl] { impl->accept(); });
  return server;
}

void Server::Stop() {
  if (impl) net::post(loop::ioContext(), [impl = impl] { impl->stop(); });
}

Server::~Server() { Stop(); }

}  // namespace tolvane::status
