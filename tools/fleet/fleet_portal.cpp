#include "fleet_portal.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace fleet {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// The agent ID of a "/ws?agentId=<id>" target, or empty.
std::string agentOf(std::string_view target) {
  std::string_view key = "agentId=";
  std::size_t at = target.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = target.substr(at + key.size());
  return std::string(rest.substr(0, rest.find('&')));
}

std::string record(std::string_view id) {
  std::string i(id);
  return R"({"id":")" + i +
         R"(","code":"FLEET1","hostname":null,"os":"linux/amd64","ipAddress":"127.0.0.1",)"
         R"("version":"1.0.0","status":"ASSIGNED","companyId":"c-fleet","terminalId":null,)"
         R"("lastHeartbeat":null,"createdAt":"2025-03-01T09:00:00Z","updatedAt":"2025-03-01T09:00:00Z",)"
         R"("company":{"id":"c-fleet","name":"Fleet company"},"terminal":null})";
}

}  // namespace

struct FleetPortal::Impl : std::enable_shared_from_this<FleetPortal::Impl> {
  struct WsSession;

  explicit Impl(net::io_context& context)
      : io(context), acceptor(context), returnTimer(context), start(Clock::now()) {}

  // -- REST and the upgrade --------------------------------------------------

  struct HttpSession : std::enable_shared_from_this<HttpSession> {
    HttpSession(tcp::socket socket, std::shared_ptr<Impl> owner)
        : stream(std::move(socket)), portal(std::move(owner)) {}

    void read() {
      parser.emplace();
      parser->body_limit(1 << 20);
      stream.expires_after(std::chrono::seconds(60));
      http::async_read(stream, buffer, *parser, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->close();
        self->route();
      });
    }

    void route() {
      auto& req = parser->get();
      std::string_view target(req.target().data(), req.target().size());
      auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req.version());
      res->set(http::field::content_type, "application/json");
      if (websocket::is_upgrade(req)) {
        std::string agent = agentOf(target);
        if (portal->admit(agent)) {
          stream.expires_never();
          return portal->upgrade(std::move(stream), parser->release(), std::move(agent));
        }
        res->result(http::status::service_unavailable);
        res->keep_alive(false);
        res->body() = R"({"error":"portal restarting"})";
      } else {
        res->keep_alive(req.keep_alive());
        std::string_view agents = "/api/agents/";
        if (req.method() == http::verb::post && target.starts_with(agents) &&
            target.ends_with("/heartbeat")) {
          res->body() = R"({"status":"ok"})";
        } else if (req.method() == http::verb::get && target.starts_with(agents) &&
                   target.size() > agents.size() &&
                   target.find('/', agents.size()) == std::string_view::npos) {
          res->body() = record(target.substr(agents.size()));
        } else if (req.method() == http::verb::get && target == "/api/status") {
          res->body() = R"({"status":"ok"})";
        } else {
          res->result(http::status::not_found);
          res->body() = R"({"error":"not found"})";
        }
      }
      res->prepare_payload();
      http::async_write(stream, *res, [self = shared_from_this(), res](error_code ec, std::size_t) {
        if (ec || !res->keep_alive()) return self->close();
        self->read();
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
    std::shared_ptr<Impl> portal;
  };

  struct WsSession : std::enable_shared_from_this<WsSession> {
    WsSession(beast::tcp_stream s, std::shared_ptr<Impl> owner, std::string id)
        : ws(std::move(s)), portal(std::move(owner)), agent(std::move(id)) {}

    void accept(http::request<http::string_body> req) {
      ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10),
                                                    websocket::stream_base::none(), false});
      ws.read_message_max(1 << 20);
      ws.text(true);
      ws.async_accept(req, [self = shared_from_this()](error_code ec) {
        if (ec) return;
        self->portal->live.emplace(self.get(), self);
        self->read();
      });
    }

    void read() {
      ws.async_read(buffer, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->portal->closed(*self);
        auto data = self->buffer.cdata();
        std::string_view text(static_cast<const char*>(data.data()), data.size());
        // The agent writes its envelopes compact, the type first.
        if (text.starts_with(R"({"type":"connect",)")) self->portal->connectSeen(*self);
        self->buffer.consume(self->buffer.size());
        self->read();
      });
    }

    void write(std::shared_ptr<const std::string> message) {
      ws.async_write(net::buffer(*message), [self = shared_from_this(), message](error_code, std::size_t) {});
    }

    void cut() {
      error_code ignored;
      auto& socket = beast::get_lowest_layer(ws).socket();
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }

    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::shared_ptr<Impl> portal;
    std::string agent;
    bool announced = false;
    bool afterCut = false;
  };

  void accept() {
    acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<HttpSession>(std::move(socket), self)->read();
      }
      self->accept();
    });
  }

  // Whether this upgrade is let through; logs the attempt either way.
  bool admit(const std::string& agent) {
    const auto now = Clock::now();
    bool refused = false;
    if (cutDone) {
      refused = now < refuseUntil;
      if (refuseFirst && !refusedOnce.contains(agent)) {
        refusedOnce.insert(agent);
        refused = true;
      }
    }
    event(now, std::string("upgrade ") + (refused ? "refused " : "accepted ") + agent);
    std::lock_guard lock(mu);
    attemptList.push_back(Attempt{now, agent, !refused});
    return !refused;
  }

  void upgrade(beast::tcp_stream stream, http::request<http::string_body> req, std::string agent) {
    auto s = std::make_shared<WsSession>(std::move(stream), shared_from_this(), std::move(agent));
    s->afterCut = cutDone;
    s->accept(std::move(req));
  }

  void connectSeen(WsSession& s) {
    if (s.announced) return;
    s.announced = true;
    const auto now = Clock::now();
    event(now, "connect " + s.agent);
    s.write(std::make_shared<const std::string>(R"({"type":"connect_ack"})"));
    std::lock_guard lock(mu);
    ++connectedNow;
    if (s.afterCut && backAgents.insert(s.agent).second) lastBack = now;
  }

  void closed(WsSession& s) {
    live.erase(&s);
    if (!s.announced) return;
    std::lock_guard lock(mu);
    --connectedNow;
  }

  void cutAll(std::chrono::milliseconds down, bool first) {
    const auto now = Clock::now();
    cutDone = true;
    refuseUntil = now + down;
    refuseFirst = first;
    {
      std::lock_guard lock(mu);
      cutAt = now;
    }
    event(now, "cut");
    // Their read handlers see the end and drop them from `live`.
    for (auto& [raw, session] : live) session->cut();
    returnTimer.expires_at(refuseUntil);
    returnTimer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->event(Clock::now(), "return");
    });
  }

  void event(Clock::time_point at, const std::string& what) {
    if (!log.is_open()) return;
    char when[32];
    std::snprintf(when, sizeof when, "%.6f ", std::chrono::duration<double>(at - start).count());
    log << when << what << '\n';
    log.flush();
  }

  net::io_context& io;
  tcp::acceptor acceptor;
  net::steady_timer returnTimer;
  const Clock::time_point start;

  // io thread only.
  std::ofstream log;
  std::unordered_map<WsSession*, std::shared_ptr<WsSession>> live;
  bool cutDone = false;
  bool refuseFirst = false;
  Clock::time_point refuseUntil{};
  std::unordered_set<std::string> refusedOnce;

  // Shared with the main thread.
  std::mutex mu;
  std::vector<Attempt> attemptList;            // guarded by mu
  std::size_t connectedNow = 0;                // guarded by mu
  std::unordered_set<std::string> backAgents;  // guarded by mu
  Clock::time_point lastBack{};                // guarded by mu
  Clock::time_point cutAt{};                   // guarded by mu
};

FleetPortal::FleetPortal(net::io_context& io) : impl(std::make_shared<Impl>(io)) {}

FleetPortal::~FleetPortal() {
  error_code ignored;
  impl->acceptor.close(ignored);
}

std::string FleetPortal::listen(const std::optional<std::filesystem::path>& attemptLog) {
  if (attemptLog) {
    impl->log.open(*attemptLog, std::ios::trunc);
    if (!impl->log) return "portal: cannot write the attempt log " + attemptLog->string();
  }
  error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return "portal: cannot listen on 127.0.0.1: " + ec.message();
  impl->accept();
  return {};
}

std::uint16_t FleetPortal::port() const {
  error_code ec;
  return impl->acceptor.local_endpoint(ec).port();
}

Clock::time_point FleetPortal::cut(std::chrono::milliseconds down, bool refuseFirst) {
  std::promise<void> done;
  net::post(impl->io, [&] {
    impl->cutAll(down, refuseFirst);
    done.set_value();
  });
  done.get_future().wait();
  std::lock_guard lock(impl->mu);
  return impl->cutAt;
}

std::size_t FleetPortal::connected() {
  std::lock_guard lock(impl->mu);
  return impl->connectedNow;
}

std::size_t FleetPortal::back(Clock::time_point* last) {
  std::lock_guard lock(impl->mu);
  if (last) *last = impl->lastBack;
  return impl->backAgents.size();
}

std::vector<Attempt> FleetPortal::attempts() {
  std::lock_guard lock(impl->mu);
  return impl->attemptList;
}

Clock::time_point FleetPortal::started() const { return impl->start; }

}  // namespace fleet
