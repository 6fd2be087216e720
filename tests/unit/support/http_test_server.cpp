/*
 * Serves scripted HTTP answers to tests over real loopback sockets, with one background thread
 * running the network work. The constructor listens and queues the first accept before that thread
 * starts; each accepted socket becomes a Session that reads a request, records it, asks the
 * handler for an answer, acts on it and, on a kept-alive connection, reads again. Test threads and
 * the I/O thread share the recorded requests, the connection count and the handler under one
 * mutex.
 */
#include "support/http_test_server.h"

#include <boost/asio.hpp>
#include "platform/beast/headers.h"

#include <algorithm>
#include <cctype>
#include <thread>

namespace tolvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The four-iterator std::equal also compares lengths, so "Host" does not match "Hos". The casts
// matter because std::tolower is undefined for negative char values.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsIgnoreCase(k, name)) return v;
  return std::nullopt;
}

size_t RecordedRequest::headerCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return equalsIgnoreCase(h.first, name);
  }));
}

// io comes first so that it is destroyed last, after the acceptor and the sessions in hung, whose
// sockets and timers depend on it.
struct HttpTestServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Handler handler;                        // guarded by mu
  std::vector<RecordedRequest> recorded;  // guarded by mu
  size_t connections = 0;                 // guarded by mu

  class Session;
  // Connections told to hang stay open here until the server goes.
  std::vector<std::shared_ptr<Session>> hung;  // touched on the I/O thread only

  void accept();
};

// Pending operations capture shared_from_this(), so a Session must be owned by a shared_ptr before
// read() is called, and it dies once no operation or hung entry refers to it.
class HttpTestServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& owner, tcp::socket connected, size_t number)
      : server(owner), socket(std::move(connected)), timer(owner.io), id(number) {}

  void read() {
    // A parser serves a single message, so every request gets a new one, while buffer carries over
    // and keeps bytes already read of a following request.
    parser.emplace();
    parser->body_limit(boost::none);
    parser->header_limit(1024 * 1024);
    bhttp::async_read(socket, buffer, *parser,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        self->onRequest();
                      });
  }

 private:
  void onRequest() {
    const auto& msg = parser->get();
    RecordedRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg)
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = msg.body();
    req.connection = id;
    keepAlive = msg.keep_alive();

    // The handler is copied under the lock and run without it, so a handler may itself call
    // requests() or setHandler() without deadlock. The request is recorded first:
    // waitForRequests() can return before the answer is sent.
    Handler answer;
    {
      std::lock_guard lock(server.mu);
      server.recorded.push_back(req);
      answer = server.handler;
    }
    server.cv.notify_all();
    response = answer ? answer(req) : TestResponse{200, {}, "ok", {}, {}, {}};
    if (response.delay.count() > 0) {
      timer.expires_after(response.delay);
      timer.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->act();
      });
    } else {
      act();
    }
  }

  void act() {
    switch (response.action) {
      case TestResponse::Action::Hang:
        server.hung.push_back(shared_from_this());
        return;
      case TestResponse::Action::Close:
        return close();
      case TestResponse::Action::Respond:
        break;
    }
    int status = response.status;
    out = "HTTP/1.1 " + std::to_string(status) + " " +
          std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))) + "\r\n";
    for (const auto& [k, v] : response.headers) out += k + ": " + v + "\r\n";
    // These statuses carry no body in HTTP: a 204 with body "x" gets no Content-Length line here
    // and its body is left out, unless announcedLength is set.
    bool bodyless = status < 200 || status == 204 || status == 304;
    // With announcedLength 100 and body "abc", the header promises 100 bytes, 3 follow and the
    // connection closes; it cannot be reused, since the client would take the next answer for the
    // missing 97 bytes.
    bool cut = response.announcedLength.has_value();
    if (cut) {
      out += "Content-Length: " + std::to_string(*response.announcedLength) + "\r\n";
    } else if (!bodyless && !hasHeader(response.headers, "Content-Length")) {
      out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    }
    out += "\r\n";
    if (!bodyless || cut) out += response.body;
    bool again = keepAlive && !cut;
    asio::async_write(socket, asio::buffer(out),
                      [self = shared_from_this(), again](beast::error_code ec, size_t) {
                        if (ec || !again) return self->close();
                        self->read();
                      });
  }

  void close() {
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  Impl& server;
  tcp::socket socket;
  asio::steady_timer timer;
  size_t id;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  TestResponse response;
  bool keepAlive = true;
  std::string out;
};

void HttpTestServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      return accept();  // e.g. out of descriptors for a moment: keep serving
    }
    size_t id;
    {
      std::lock_guard lock(mu);
      id = ++connections;
    }
    std::make_shared<Session>(*this, std::move(socket), id)->read();
    accept();
  });
}

HttpTestServer::HttpTestServer(Handler handler) : impl(std::make_unique<Impl>()) {
  impl->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol());
  impl->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl->acceptor.bind(ep);
  impl->acceptor.listen(asio::socket_base::max_listen_connections);
  // An accept must be pending before the thread starts, because run() returns as soon as there is
  // no work.
  impl->accept();
  impl->thread = std::thread([this] { impl->io.run(); });
}

HttpTestServer::~HttpTestServer() {
  // stop() makes run() return without waiting for open connections or delays; only after the join
  // may hung be touched from this thread.
  impl->io.stop();
  impl->thread.join();
  impl->hung.clear();
}

uint16_t HttpTestServer::port() const { return impl->acceptor.local_endpoint().port(); }

std::string HttpTestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void HttpTestServer::setHandler(Handler handler) {
  std::lock_guard lock(impl->mu);
  impl->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl->mu);
  return impl->recorded;
}

size_t HttpTestServer::requestCount() const {
  std::lock_guard lock(impl->mu);
  return impl->recorded.size();
}

size_t HttpTestServer::connectionCount() const {
  std::lock_guard lock(impl->mu);
  return impl->connections;
}

bool HttpTestServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl->mu);
  // recorded never shrinks, so n counts from the server's start, not from this call; a timeout
  // gives false.
  return impl->cv.wait_for(lock, timeout, [&] { return impl->recorded.size() >= n; });
}

}  // namespace tolvane::testing
