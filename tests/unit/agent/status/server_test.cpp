// The status server over real loopback sockets: routes, methods, and what a
// misbehaving client can cost.

#include "agent/status/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "agent/status/status.h"

namespace tolvane::status {
namespace {

using namespace std::chrono_literals;

// A blocking loopback client with a receive limit, so no test can hang.
class RawClient {
 public:
  // address: an IPv4 or IPv6 loopback literal.
  explicit RawClient(std::uint16_t port, const std::string& address = "127.0.0.1") {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const bool isV6 = ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1;
    fd = ::socket(isV6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (isV6) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      connected = ::connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0;
    } else {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      connected = ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1 &&
                  ::connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0;
    }
  }
  ~RawClient() { ::close(fd); }

  void send(const std::string& data) { (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

  // Everything until the server closes. timedOut: our own limit passed first.
  std::string readAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timedOut = true;
      return out;
    }
  }

  int fd = -1;
  bool connected = false;
  bool timedOut = false;
};

struct Reply {
  int status = 0;
  std::string head, body;
};

Reply parse(const std::string& raw) {
  Reply r;
  auto split = raw.find("\r\n\r\n");
  r.head = raw.substr(0, split);
  if (split != std::string::npos) r.body = raw.substr(split + 4);
  if (raw.rfind("HTTP/1.1 ", 0) == 0) r.status = std::stoi(raw.substr(9, 3));
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    start({});
  }
  void TearDown() override {
    if (server) server->Stop();
    ResetForTest();
  }
  void start(ServerLimits limits) {
    if (server) server->Stop();
    auto s = Server::Start("127.0.0.1:0", limits);
    ASSERT_TRUE(s) << s.error().message;
    server = *s;
  }
  Reply exchange(const std::string& request) {
    RawClient c(server->port());
    EXPECT_TRUE(c.connected);
    c.send(request);
    auto raw = c.readAll();
    EXPECT_FALSE(c.timedOut) << "server kept the connection open";
    return parse(raw);
  }
  // The Host a browser sends for http://127.0.0.1:PORT/.
  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
  Reply get(const std::string& target, const std::string& method = "GET") {
    return exchange(method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  }

  ServerPtr server;
};

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* contentType;  // null: not checked
  const char* bodyPart;     // null: the body must be empty
};

class RouteTest : public ServerTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, Answers) {
  const RouteCase& c = GetParam();
  Reply r = get(c.target, c.method);
  EXPECT_EQ(r.status, c.status) << r.head;
  if (c.contentType) {
    EXPECT_NE(r.head.find(std::string("Content-Type: ") + c.contentType), std::string::npos)
        << r.head;
  }
  if (c.bodyPart) {
    EXPECT_NE(r.body.find(c.bodyPart), std::string::npos) << r.body;
  } else {
    EXPECT_TRUE(r.body.empty()) << r.body;
  }
  EXPECT_NE(r.head.find("Cache-Control: no-store"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RouteTest,
    ::testing::Values(
        RouteCase{"GET", "/", 200, "text/html; charset=utf-8", "<h1>Tolvane agent"},
        RouteCase{"GET", "/?refresh=1", 200, "text/html", "Not connected to the portal yet"},
        RouteCase{"GET", "/metrics", 200, "text/plain; version=0.0.4",
                  "# TYPE tolvane_connected gauge"},
        RouteCase{"GET", "/healthz", 503, "application/json", "\"status\":\"disconnected\""},
        RouteCase{"HEAD", "/metrics", 200, "text/plain", nullptr},
        RouteCase{"GET", "/metrics/", 404, nullptr, "not found"},
        RouteCase{"GET", "/favicon.ico", 404, nullptr, "not found"},
        RouteCase{"POST", "/", 405, nullptr, "method not allowed"},
        RouteCase{"DELETE", "/metrics", 405, nullptr, "method not allowed"},
        RouteCase{"PUT", "/nowhere", 405, nullptr, "method not allowed"}),
    [](const auto& p) { return std::string(p.param.method) + "_" + std::to_string(p.index); });

TEST_F(ServerTest, MethodNotAllowedNamesTheAllowedOnes) {
  Reply r = exchange("POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(r.status, 405);
  EXPECT_NE(r.head.find("Allow: GET, HEAD"), std::string::npos) << r.head;
}

TEST_F(ServerTest, HeadGivesTheLengthOfTheGet) {
  Reply head = get("/healthz", "HEAD");
  Reply full = get("/healthz");
  EXPECT_NE(head.head.find("Content-Length: " + std::to_string(full.body.size())),
            std::string::npos)
      << head.head;
}

TEST_F(ServerTest, HealthzIs200WhileConnected) {
  Connected(true);
  Reply r = get("/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("{\"status\":\"connected\"", 0), 0u) << r.body;
  Connected(false);
  EXPECT_EQ(get("/healthz").status, 503);
}

TEST_F(ServerTest, JunkGetsBadRequestAndTheConnectionCloses) {
  for (const char* junk : {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
                           "HELLO THERE\r\n\r\n", "GET / HTTP/9.Z\r\n\r\n"}) {
    Reply r = exchange(junk);
    EXPECT_EQ(r.status, 400) << junk << "\n" << r.head;
  }
}

TEST_F(ServerTest, OverLongHeaderIsRefused) {
  Reply r = exchange("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n");
  EXPECT_EQ(r.status, 431) << r.head;
}

TEST_F(ServerTest, OverLongBodyIsRefused) {
  Reply r = exchange("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                     std::string(100000, 'b'));
  EXPECT_EQ(r.status, 413) << r.head;
}

// A client that sends half a request and waits is cut off by the server's
// own deadline, well before the client's 10-second receive limit.
TEST_F(ServerTest, SlowClientIsCutOff) {
  ServerLimits limits;
  limits.exchangeTimeout = 300ms;
  start(limits);
  RawClient c(server->port());
  ASSERT_TRUE(c.connected);
  c.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n");
  std::string got = c.readAll();
  EXPECT_FALSE(c.timedOut);
  EXPECT_TRUE(got.empty()) << got;
}

// At the cap a new connection takes the place of the one that has waited
// longest for its request, which is closed unanswered; the others stay.
TEST_F(ServerTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  ServerLimits limits;
  limits.maxConnections = 2;
  start(limits);
  RawClient first(server->port());
  ASSERT_TRUE(first.connected);
  // The server has taken the first before the second arrives.
  first.send("GET /healthz HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  RawClient second(server->port());
  ASSERT_TRUE(second.connected);
  std::this_thread::sleep_for(50ms);
  RawClient third(server->port());
  ASSERT_TRUE(third.connected);
  third.send("GET /healthz HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(parse(third.readAll()).status, 503);

  first.send("Host: " + host() + "\r\n\r\n");
  EXPECT_EQ(first.readAll(), "");
  EXPECT_FALSE(first.timedOut);
  second.send("GET /healthz HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(parse(second.readAll()).status, 503);
}

// As many idle connections as the default cap allows (each would hold its
// slot for the whole exchange limit), then more: a probe of /healthz is
// still answered at once, every time.
TEST_F(ServerTest, IdleConnectionsDoNotLockOutHealthz) {
  start(ServerLimits{});
  const int cap = ServerLimits{}.maxConnections;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < cap + 8; ++i) {
    idle.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(idle.back()->connected);
  }
  for (int probe = 0; probe < 3; ++probe) {
    RawClient c(server->port());
    ASSERT_TRUE(c.connected);
    c.send("GET /healthz HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    Reply r = parse(c.readAll());
    EXPECT_FALSE(c.timedOut);
    EXPECT_EQ(r.status, 503) << probe;
    EXPECT_NE(r.body.find("\"status\":\"disconnected\""), std::string::npos) << r.body;
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawClient>(server->port()));
  }
}

TEST_F(ServerTest, PageShowsWhatWasRecordedAndNoSecret) {
  SetIdentity("CODE99", "Corner <Shop>", "Till");
  RequestDone("r1", "GET", "http://127.0.0.1:1/api/transactions?secret=1", Outcome::Answered, 204,
              "", 5ms, true);
  RequestDone("r2", "GET", "http://usr:pw77@127.0.0.1:1/api/sale?secret=2", Outcome::Failed, 0,
              "request failed: http://usr:pw77@127.0.0.1:1/api/sale?secret=2 refused", 5ms, true);
  Reply r = get("/");
  EXPECT_NE(r.body.find("CODE99"), std::string::npos);
  EXPECT_NE(r.body.find("Corner &lt;Shop&gt;"), std::string::npos);
  EXPECT_NE(r.body.find("/api/transactions</td>"), std::string::npos);
  EXPECT_NE(r.body.find("request failed: http://127.0.0.1:1/api/sale refused"), std::string::npos)
      << r.body;
  for (const auto& path : {"/", "/metrics", "/healthz"}) {
    Reply page = get(path);
    for (const char* secret : {"secret", "usr", "pw77"})
      EXPECT_EQ(page.body.find(secret), std::string::npos) << path << ": " << secret;
  }
}

// Every answer, whatever its status, carries the same protective headers.
TEST_F(ServerTest, EveryAnswerCarriesTheSecurityHeaders) {
  const std::string h = "Host: " + host() + "\r\n";
  for (const std::string& request : std::vector<std::string>{
           "GET / HTTP/1.1\r\n" + h + "\r\n", "GET /metrics HTTP/1.1\r\n" + h + "\r\n",
        "GET /healthz HTTP/1.1\r\n" + h + "\r\n", "GET /nowhere HTTP/1.1\r\n" + h + "\r\n",
        "POST / HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", std::string("HELLO THERE\r\n\r\n"),
           "GET / HTTP/1.1\r\n" + h + "X-Pad: " + std::string(20000, 'a') + "\r\n\r\n"}) {
    Reply r = exchange(request);
    ASSERT_NE(r.status, 0) << request.substr(0, 40);
    for (const char* header :
         {"Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
          "frame-ancestors 'none'\r\n",
          "X-Content-Type-Options: nosniff\r\n", "Referrer-Policy: no-referrer\r\n",
          "Cache-Control: no-store\r\n", "X-Frame-Options: DENY\r\n"})
      EXPECT_NE((r.head + "\r\n").find(header), std::string::npos)
          << r.status << " lacks " << header << r.head;
  }
}

// Which Host values the server answers. "{P}" stands for its port.
struct HostCase {
  const char* listen;
  const char* hostLines;  // the Host header lines sent, "" for none
  int status;
};

class HostTest : public ::testing::TestWithParam<HostCase> {};

std::string withPort(std::string text, std::uint16_t port) {
  for (auto at = text.find("{P}"); at != std::string::npos; at = text.find("{P}"))
    text.replace(at, 3, std::to_string(port));
  return text;
}

TEST_P(HostTest, AnswersOnlyItsOwnNames) {
  const HostCase& c = GetParam();
  auto s = Server::Start(c.listen);
  if (!s && std::string(c.listen).starts_with("[")) GTEST_SKIP() << s.error().message;
  ASSERT_TRUE(s) << s.error().message;
  ServerPtr server = *s;
  const std::uint16_t port = server->port();
  const std::string head = withPort(c.hostLines, port);
  std::string address(c.listen, std::string_view(c.listen).rfind(':'));
  if (address.front() == '[') address = address.substr(1, address.size() - 2);
  RawClient client(port, address);
  ASSERT_TRUE(client.connected);
  client.send("GET / HTTP/1.1\r\n" + head + "\r\n");
  const std::string raw = client.readAll();
  EXPECT_FALSE(client.timedOut);
  server->Stop();
  Reply r = parse(raw);
  EXPECT_EQ(r.status, c.status) << head << r.head;
  if (c.status == 421) {
    EXPECT_EQ(r.body, "misdirected request\n");
  } else {
    EXPECT_NE(r.body.find("<h1>Tolvane agent"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostTest,
    ::testing::Values(
        // Allowed: the names of this server, each with its port.
        HostCase{"127.0.0.1:0", "Host: 127.0.0.1:{P}\r\n", 200},
        HostCase{"127.0.0.1:0", "Host: localhost:{P}\r\n", 200},
        HostCase{"127.0.0.1:0", "Host: LocalHost:{P}\r\n", 200},
        HostCase{"127.0.0.1:0", "Host: [::1]:{P}\r\n", 200},
        HostCase{"127.0.0.2:0", "Host: 127.0.0.2:{P}\r\n", 200},
        HostCase{"127.0.0.2:0", "Host: 127.0.0.2:0\r\n", 200},  // the configured text
        HostCase{"[::1]:0", "Host: [::1]:{P}\r\n", 200},
        HostCase{"[::1]:0", "Host: localhost:{P}\r\n", 200},
        // Refused: other names, other ports, no port, no Host, two Hosts.
        HostCase{"127.0.0.1:0", "Host: evil.example:{P}\r\n", 421},
        HostCase{"127.0.0.1:0", "Host: evil.example\r\n", 421},
        HostCase{"127.0.0.1:0", "Host: localhost.evil.example:{P}\r\n", 421},
        HostCase{"127.0.0.1:0", "Host: localhost.:{P}\r\n", 421},
        HostCase{"127.0.0.1:0", "Host: 127.0.0.1\r\n", 421},
        HostCase{"127.0.0.1:0", "Host: localhost\r\n", 421},
        HostCase{"127.0.0.1:0", "Host: 127.0.0.1:1{P}\r\n", 421},
        HostCase{"127.0.0.1:0", "Host: localhost:{P}0\r\n", 421},
        HostCase{"127.0.0.1:0", "Host: 127.0.0.2:{P}\r\n", 421},
        HostCase{"127.0.0.1:0", "Host: user@localhost:{P}\r\n", 421},
        HostCase{"127.0.0.1:0", "Host: \r\n", 421},
        HostCase{"127.0.0.1:0", "", 421},
        HostCase{"127.0.0.1:0", "Host: localhost:{P}\r\nHost: evil.example\r\n", 421},
        HostCase{"[::1]:0", "Host: evil.example:{P}\r\n", 421}),
    [](const auto& p) { return "Case" + std::to_string(p.index); });

struct ListenCase {
  const char* listen;
  const char* error;
};

class ListenTest : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenTest, RefusesWhatItCannotBind) {
  auto s = Server::Start(GetParam().listen);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find(GetParam().error), std::string::npos) << s.error().message;
}

INSTANTIATE_TEST_SUITE_P(Texts, ListenTest,
                         ::testing::Values(ListenCase{"7720", "want address:port"},
                                           ListenCase{"127.0.0.1:", "want address:port"},
                                           ListenCase{"127.0.0.1:99999", "invalid port"},
                                           ListenCase{"127.0.0.1:77x", "invalid port"},
                                           ListenCase{"localhost:7720", "want an IP address"},
                                           ListenCase{"192.0.2.1:0", "listen 192.0.2.1:0"}));

TEST(ServerPortTest, TakenPortIsAnErrorNotACrash) {
  auto first = Server::Start("127.0.0.1:0");
  ASSERT_TRUE(first);
  std::string listen = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = Server::Start(listen);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("listen " + listen), std::string::npos)
      << second.error().message;
  (*first)->Stop();
}

TEST(ServerPortTest, IPv6LoopbackWorks) {
  auto s = Server::Start("[::1]:0");
  if (!s) GTEST_SKIP() << "no IPv6 loopback: " << s.error().message;
  EXPECT_GT((*s)->port(), 0);
  (*s)->Stop();
}

}  // namespace
}  // namespace tolvane::status
