// The status server over real loopback sockets: routes, methods, and what a
// misbehaving client can cost.

#include "agent/status/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/status/status.h"

namespace tolvane::status {
namespace {

using namespace std::chrono_literals;

// A blocking loopback client with a receive limit, so no test can hang.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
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
  Reply get(const std::string& target, const std::string& method = "GET") {
    return exchange(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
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
  Reply r = exchange("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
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
  c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  std::string got = c.readAll();
  EXPECT_FALSE(c.timedOut);
  EXPECT_TRUE(got.empty()) << got;
}

// Beyond the cap a connection is closed without an answer, while the ones
// already open are still served.
TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosed) {
  ServerLimits limits;
  limits.maxConnections = 2;
  start(limits);
  RawClient first(server->port()), second(server->port());
  ASSERT_TRUE(first.connected && second.connected);
  RawClient third(server->port());
  ASSERT_TRUE(third.connected);  // the kernel accepts; the server then closes
  third.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(third.readAll(), "");
  EXPECT_FALSE(third.timedOut);

  first.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(parse(first.readAll()).status, 503);
}

TEST_F(ServerTest, PageShowsWhatWasRecorded) {
  SetIdentity("agent-42", "CODE99", "Corner <Shop>", "Till");
  RequestDone("r1", "GET", "http://127.0.0.1:1/api/transactions?secret=1", Outcome::Answered, 204,
              "", 5ms, true);
  Reply r = get("/");
  EXPECT_NE(r.body.find("agent-42"), std::string::npos);
  EXPECT_NE(r.body.find("Corner &lt;Shop&gt;"), std::string::npos);
  EXPECT_NE(r.body.find("/api/transactions</td>"), std::string::npos);
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
}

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
