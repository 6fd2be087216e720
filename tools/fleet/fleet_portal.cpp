#include "fleet_portal.h"

#include "loopback_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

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

// A request that takes longer than this to arrive ends its connection.
const loopback::HttpOptions kHttpOptions{.readLimit = std::chrono::seconds(60)};

}  // namespace

struct FleetPortal::Impl : std::enable_shared_from_this<FleetPortal::Impl> {
  struct WsSession;

  explicit Impl(net::io_context& context)
      : io(context), acceptor(context), returnTimer(context), start(Clock::now()) {}

  // -- REST and the upgrade --------------------------------------------------

  struct WsSession : loopback::WsSession {
    WsSession(beast::tcp_stream s, std::shared_ptr<Impl> owner, std::string id)
        : loopback::WsSession(std::move(s), loopback::WsOptions{}), portal(std::move(owner)), agent(std::move(id)) {}

    void opened() override { portal->live.emplace(this, std::static_pointer_cast<WsSession>(shared_from_this())); }
    void received(std::string_view text) override {
      // The agent writes its envelopes compact, the type first.
      if (text.starts_with(R"({"type":"connect",)")) portal->connectSeen(*this);
    }
    void ended() override { portal->closed(*this); }

    std::shared_ptr<Impl> portal;
    std::string agent;
    bool announced = false;
    bool afterCut = false;
  };

  void accept() {
    loopback::acceptEach(acceptor, [self = shared_from_this()](tcp::socket socket) {
      loopback::serveHttp(std::move(socket), kHttpOptions,
                          [self](loopback::Request& req, loopback::Response& res, beast::tcp_stream& stream) {
                            return self->route(req, res, stream);
                          });
    });
  }

  loopback::Routed route(loopback::Request& req, loopback::Response& res, beast::tcp_stream& stream) {
    std::string_view target(req.target().data(), req.target().size());
    res.set(http::field::content_type, "application/json");
    if (websocket::is_upgrade(req)) {
      std::string agent = agentOf(target);
      if (admit(agent)) {
        upgrade(std::move(stream), std::move(req), std::move(agent));
        return loopback::Routed::HandedOver;
      }
      res.result(http::status::service_unavailable);
      res.keep_alive(false);
      res.body() = R"({"error":"portal restarting"})";
      return loopback::Routed::Answered;
    }
    res.keep_alive(req.keep_alive());
    std::string_view agents = "/api/agents/";
    if (req.method() == http::verb::post && target.starts_with(agents) && target.ends_with("/heartbeat")) {
      res.body() = R"({"status":"ok"})";
    } else if (req.method() == http::verb::get && target.starts_with(agents) && target.size() > agents.size() &&
               target.find('/', agents.size()) == std::string_view::npos) {
      res.body() = record(target.substr(agents.size()));
    } else if (req.method() == http::verb::get && target == "/api/status") {
      res.body() = R"({"status":"ok"})";
    } else {
      res.result(http::status::not_found);
      res.body() = R"({"error":"not found"})";
    }
    return loopback::Routed::Answered;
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
    for (auto& [raw, session] : live) session->drop();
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
  std::string error = loopback::listen(impl->acceptor, "portal");
  if (error.empty()) impl->accept();
  return error;
}

std::uint16_t FleetPortal::port() const { return loopback::portOf(impl->acceptor); }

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
