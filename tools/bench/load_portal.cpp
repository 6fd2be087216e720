#include "load_portal.h"

#include "loopback_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Keeps the resource that was expected when the request was sent, so a later `begin` doesn't
// change how its answer is judged. The resource isn't owned and must outlive the entry.
struct Pending {
  AnswerFn done;
  const Resource* expected = nullptr;
};

// Caps the text at 200 bytes plus a note of the full size, so a wrong 1 MiB body doesn't flood the
// error message.
std::string describe(const json::value& v) {
  std::string text = json::serialize(v);
  if (text.size() > 200) text = text.substr(0, 200) + "...(" + std::to_string(text.size()) + " bytes)";
  return text;
}

// What is wrong with a "request_response" for `expected`, or empty.
std::string checkAnswer(const json::object& msg, const Resource& expected) {
  const json::value* success = msg.if_contains("success");
  if (!success || !success->is_bool() || !success->get_bool()) {
    const json::value* error = msg.if_contains("error");
    return "answer is not a success: " + describe(json::value(msg)) +
           (error ? "" : " (and carries no error text)");
  }
  if (msg.contains("error")) return "successful answer carries an error: " + describe(msg.at("error"));
  const json::value* payloadValue = msg.if_contains("payload");
  const json::object* payload = payloadValue ? payloadValue->if_object() : nullptr;
  if (!payload) return "successful answer without a payload object";
  const json::value* status = payload->if_contains("status");
  // The type matters as well as the value: the string "200" and the number 200.0 are both refused,
  // as neither is parsed as an int64.
  if (!status || !status->is_int64() || status->get_int64() != 200) {
    return "status is not the integer 200: " + (status ? describe(*status) : std::string("absent"));
  }
  const json::value* headersValue = payload->if_contains("headers");
  const json::object* headers = headersValue ? headersValue->if_object() : nullptr;
  const json::value* type = headers ? headers->if_contains("Content-Type") : nullptr;
  if (!type || !type->is_string() || type->get_string() != expected.contentType) {
    return "headers lack the terminal's Content-Type: " +
           (headersValue ? describe(*headersValue) : std::string("no headers"));
  }
  const json::value* body = payload->if_contains("body");
  if (!body) return "payload without a body";
  // Compares parsed values, so whitespace or the order of an object's keys makes no difference,
  // but a JSON object sent as a string does.
  if (*body != expected.expected) {
    std::string kind = body->is_string() ? "a string" : body->is_object() ? "an object" : "another value";
    return "body differs from the terminal's " + expected.path + ": got " + kind + ": " + describe(*body);
  }
  return {};
}

}  // namespace

struct LoadPortal::Impl : std::enable_shared_from_this<LoadPortal::Impl> {
  struct WsSession;

  Impl(net::io_context& context, std::uint16_t port)
      : io(context), acceptor(context), terminalPort(port) {
    // The agent record is the same for each GET, so it is built once here and copied into the
    // answers.
    std::string terminal = R"({"id":"t-bench","name":"Bench terminal","ipAddress":"127.0.0.1","port":)" +
                           std::to_string(terminalPort) + R"(,"bearerToken":"bench-token"})";
    detail = std::string(R"({"id":")") + kAgentID +
             R"(","code":"BENCH1","hostname":null,"os":"linux/amd64","ipAddress":"127.0.0.1",)"
             R"("version":"1.0.0","status":"ASSIGNED","companyId":"c-bench","terminalId":"t-bench",)"
             R"("lastHeartbeat":null,"createdAt":"2025-03-01T09:00:00Z","updatedAt":"2025-03-01T09:00:00Z",)"
             R"("company":{"id":"c-bench","name":"Bench company"},"terminal":)" +
             terminal + "}";
  }

  // -- REST and the WebSocket upgrade ----------------------------------------

  struct WsSession : loopback::WsSession {
    WsSession(beast::tcp_stream stream, std::shared_ptr<Impl> owner)
        : loopback::WsSession(std::move(stream), kWsOptions), portal(std::move(owner)) {}

    void opened() override { portal->opened(std::static_pointer_cast<WsSession>(shared_from_this())); }
    void received(std::string_view text) override { portal->onMessage(*this, text); }
    void ended() override { portal->closed(this); }

    std::shared_ptr<Impl> portal;
  };

  // Answers carry bodies of up to a few MiB; each request goes out as one
  // frame, so the agent's reader gets it whole.
  static constexpr loopback::WsOptions kWsOptions{.readMessageMax = 64ull << 20, .autoFragment = false};

  void accept() {
    loopback::acceptEach(acceptor, [self = shared_from_this()](tcp::socket socket) {
      loopback::serveHttp(std::move(socket), loopback::HttpOptions{},
                          [self](loopback::Request& req, loopback::Response& res, beast::tcp_stream& stream) {
                            return self->route(req, res, stream);
                          });
    });
  }

  loopback::Routed route(loopback::Request& req, loopback::Response& res, beast::tcp_stream& stream) {
    if (websocket::is_upgrade(req)) {
      // A client sends no frame before the handshake's answer, so nothing
      // read past the upgrade request is lost here.
      std::make_shared<WsSession>(std::move(stream), shared_from_this())->accept(std::move(req));
      return loopback::Routed::HandedOver;
    }
    std::string_view target(req.target().data(), req.target().size());
    std::string_view agents = "/api/agents/";
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "application/json");
    if (req.method() == http::verb::post && target == "/api/agents/register") {
      res.result(http::status::created);
      res.body() = std::string(R"({"id":")") + kAgentID + R"(","code":"BENCH1"})";
    } else if (req.method() == http::verb::post && target.starts_with(agents) &&
               target.ends_with("/heartbeat")) {
      res.body() = R"({"status":"ok"})";
    } else if (req.method() == http::verb::get && target == std::string(agents) + kAgentID) {
      res.body() = detail;
    } else {
      res.result(http::status::not_found);
      res.body() = R"({"error":"not found"})";
    }
    return loopback::Routed::Answered;
  }

  // -- WebSocket traffic (load thread) ---------------------------------------

  void opened(const std::shared_ptr<WsSession>& session) {
    // Held weakly: the session owns the portal and is kept alive by its own handlers, so a strong
    // reference back would form a cycle.
    current = session;
    std::lock_guard lock(mu);
    ++connections;
  }

  void closed(WsSession* session) {
    // The session's own handler holds it alive until this returns.
    if (current.lock().get() == session) current.reset();
    // Requests still waiting can't be answered any more. Failing them now spares the load run from
    // waiting for them until its deadline.
    auto lost = std::move(pending);
    pending.clear();
    for (auto& [id, p] : lost) {
      net::post(io, [done = std::move(p.done)] { done("connection to the agent lost before the answer"); });
    }
  }

  void problem(std::string what) {
    std::lock_guard lock(mu);
    // The size is checked before adding, so the text can pass 2000 by one entry: at 1990 bytes a
    // 300-byte problem is still added whole.
    if (problemText.size() < 2000) problemText += what + "\n";
  }

  void onMessage(WsSession& session, std::string_view text) {
    // Answers are parsed into a buffer that is dropped whole afterwards: the
    // 1 MiB bodies would otherwise cost more in allocations than in parsing.
    json::monotonic_resource memory;
    error_code ec;
    // `v` lives in `memory`, which is declared first and so destroyed last. Nothing may keep a
    // reference into `v` after this method returns.
    json::value v = json::parse(text, ec, &memory);
    const json::object* msg = ec ? nullptr : v.if_object();
    if (!msg) {
      problem("the agent sent a message that is not a JSON object: " + std::string(text.substr(0, 200)));
      return;
    }
    const json::value* type = msg->if_contains("type");
    std::string_view name = type && type->is_string() ? std::string_view(type->get_string()) : "";
    if (name == "request_response") return onAnswer(*msg);
    if (name == "connect") {
      // The acknowledgement is queued before the waiting thread is woken, so it goes out ahead of
      // the first request.
      session.write(std::make_shared<const std::string>(R"({"type":"connect_ack"})"));
      std::lock_guard lock(mu);
      // Keeps the first "connect" since `reset`; a reconnect in between doesn't move the time.
      if (!connectAt) connectAt = Clock::now();
      cv.notify_all();
    }
    // "health" and "pong" need nothing from the bench.
  }

  void onAnswer(const json::object& msg) {
    const json::value* id = msg.if_contains("requestId");
    if (!id || !id->is_string()) {
      problem("a request_response without a requestId: " + describe(json::value(msg)));
      return;
    }
    auto it = pending.find(std::string(id->get_string()));
    if (it == pending.end()) {
      problem("a request_response for a request not waiting for one: " + std::string(id->get_string()));
      return;
    }
    // Taken out of the map before `done` runs, since the callback may call `send`, which inserts
    // into the same map. A second answer with the same ID is then reported as a problem.
    Pending p = std::move(it->second);
    pending.erase(it);
    p.done(checkAnswer(msg, *p.expected));
  }

  // Prepares everything but the request ID, so `send` just joins three strings. For ID req-7 the
  // message reads {"type":"request","requestId":"req-7","payload":{...}}.
  void begin(const Scenario& scenario) {
    const Resource& r = *scenario.resource;
    std::string url = "http://127.0.0.1:" + std::to_string(terminalPort) + r.path;
    std::string payload;
    if (scenario.method == Method::Post) {
      // The resource's bytes go in unquoted as the value of "body", so they must be valid JSON
      // themselves.
      payload = R"({"method":"POST","url":")" + url +
                R"(","headers":{"Accept":"application/json"},"contentType":"application/json","body":)" +
                r.bytes + "}";
    } else {
      payload = R"({"method":"GET","url":")" + url + R"(","headers":{"Accept":"*/*"}})";
    }
    messageHead = R"({"type":"request","requestId":")";
    messageTail = R"(","payload":)" + payload + "}";
    expected = &r;
  }

  void send(AnswerFn done) {
    auto session = current.lock();
    if (!session) {
      // Posted rather than called, so the caller's callback doesn't run inside its own `send`.
      net::post(io, [done = std::move(done)] { done("the agent is not connected"); });
      return;
    }
    std::string id = "req-" + std::to_string(nextId++);
    auto message = std::make_shared<std::string>();
    // Reserves the full length up front, so a large body isn't copied again as the string grows.
    message->reserve(messageHead.size() + id.size() + messageTail.size());
    *message += messageHead;
    *message += id;
    *message += messageTail;
    // Filed before the write starts, so the entry is there when the answer comes. The ID is moved
    // from here, after the message has taken its copy.
    pending.emplace(std::move(id), Pending{std::move(done), expected});
    session->write(std::move(message));
  }

  net::io_context& io;
  tcp::acceptor acceptor;
  std::uint16_t terminalPort;
  std::string detail;

  // Load thread only.
  std::weak_ptr<WsSession> current;
  std::unordered_map<std::string, Pending> pending;
  // Not restarted by `begin`, so a late answer from one scenario can't match a request of the
  // next.
  std::uint64_t nextId = 1;
  std::string messageHead;
  std::string messageTail;
  const Resource* expected = nullptr;

  // Shared with the main thread.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> connectAt;  // guarded by mu
  std::uint64_t connections = 0;                // guarded by mu
  std::string problemText;                      // guarded by mu
};

LoadPortal::LoadPortal(net::io_context& io, std::uint16_t terminalPort)
    : impl(std::make_shared<Impl>(io, terminalPort)) {}

// Closing the acceptor aborts the pending accept. The implementation itself lives on until the
// handlers and sessions that share it are gone.
LoadPortal::~LoadPortal() {
  error_code ignored;
  impl->acceptor.close(ignored);
}

std::string LoadPortal::listen() {
  std::string error = loopback::listen(impl->acceptor, "portal");
  if (error.empty()) impl->accept();
  return error;
}

std::uint16_t LoadPortal::port() const { return loopback::portOf(impl->acceptor); }

// Clears the connect time and the count, but keeps the problem text and the current session.
void LoadPortal::reset() {
  std::lock_guard lock(impl->mu);
  impl->connectAt.reset();
  impl->connections = 0;
}

std::optional<Clock::time_point> LoadPortal::waitForConnect(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl->mu);
  // The condition is tested before waiting too, so a "connect" that has already arrived returns at
  // once. After a timeout the optional is still empty.
  impl->cv.wait_for(lock, timeout, [&] { return impl->connectAt.has_value(); });
  return impl->connectAt;
}

std::string LoadPortal::problems() {
  std::lock_guard lock(impl->mu);
  return impl->problemText;
}

std::uint64_t LoadPortal::connectionsSeen() {
  std::lock_guard lock(impl->mu);
  return impl->connections;
}

void LoadPortal::begin(const Scenario& scenario) { impl->begin(scenario); }
void LoadPortal::send(AnswerFn done) { impl->send(std::move(done)); }

}  // namespace bench
