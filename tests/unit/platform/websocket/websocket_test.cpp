#include "platform/websocket/websocket.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventloop/event_loop.h"
#include "support/test_tls.h"
#include "support/ws_test_server.h"

namespace tolvane::ws {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::makeTestPki;
using tolvane::testing::ScopedTrustedCerts;
using tolvane::testing::WsTestPeerPtr;
using tolvane::testing::WsTestServer;
using tolvane::testing::WsTestServerOptions;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 5s;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A connection to a fresh loopback server, with the server's side of it.
class WebSocketTest : public ::testing::Test {
 protected:
  void connect(const std::string& path = "/ws") {
    auto c = dial(server.url(path), 5s);
    ASSERT_TRUE(c) << c.error();
    conn = *c;
    peer = server.waitForConnection(kWait);
    ASSERT_TRUE(peer);
  }

  // Runs conn->read() on another thread.
  std::future<Result<std::string>> readAsync() {
    return std::async(std::launch::async, [c = conn] { return c->read(); });
  }

  WsTestServer server;
  ConnectionPtr conn;
  WsTestPeerPtr peer;
};

TEST_F(WebSocketTest, WritesTextAndReadsTextAndBinary) {
  ASSERT_NO_FATAL_FAILURE(connect());

  ASSERT_TRUE(conn->writeText(R"({"type":"connect"})"));
  EXPECT_EQ(peer->receive(kWait), R"({"type":"connect"})");
  EXPECT_EQ(peer->receivedAsText(), std::vector<bool>{true});

  ASSERT_TRUE(peer->sendText("from server"));
  EXPECT_EQ(conn->read(), "from server");
  const std::string binary("\x00\x01\xff binary", 10);
  ASSERT_TRUE(peer->sendBinary(binary));
  EXPECT_EQ(conn->read(), binary);
  ASSERT_TRUE(peer->sendText(""));
  EXPECT_EQ(conn->read(), "");
}

TEST_F(WebSocketTest, UpgradeRequestCarriesOnlyTheRequiredHeadersAndTheQueryAsIs) {
  ASSERT_NO_FATAL_FAILURE(connect("/agent/ws?region=eu?agentId=a-1%2Fb"));

  auto req = peer->request();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/agent/ws?region=eu?agentId=a-1%2Fb");
  std::multiset<std::string> names;
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    names.insert(lower);
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                               "sec-websocket-version"}));
  EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(req.header("Sec-WebSocket-Version"), "13");
}

TEST_F(WebSocketTest, ReadAndWriteRunConcurrentlyWhileThePeerPings) {
  ASSERT_NO_FATAL_FAILURE(connect());
  constexpr int kMessages = 200;

  std::thread reader([&] {
    for (int i = 0; i < kMessages; ++i) {
      auto m = conn->read();
      ASSERT_TRUE(m) << m.error();
      ASSERT_EQ(*m, "down " + std::to_string(i));
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(conn->writeText("up " + std::to_string(i)));
    }
  });
  std::thread pinger([&] {
    for (int i = 0; i < kMessages / 4; ++i) ASSERT_TRUE(peer->sendPing("p" + std::to_string(i)));
  });
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(peer->sendText("down " + std::to_string(i)));
  writer.join();
  pinger.join();
  reader.join();

  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(peer->receive(kWait), "up " + std::to_string(i));
  }
  // Every ping was answered (pongs arrive while reads are pending).
  auto pending = readAsync();
  EXPECT_TRUE(peer->waitForPongs(kMessages / 4, kWait));
  conn->close();
  EXPECT_FALSE(pending.get());
}

TEST_F(WebSocketTest, PingDuringReadIsAnsweredWithTheSameData) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto pending = readAsync();

  ASSERT_TRUE(peer->sendPing("are you there"));
  ASSERT_TRUE(peer->waitForPongs(1, kWait));
  EXPECT_EQ(peer->pongs(), std::vector<std::string>{"are you there"});

  ASSERT_TRUE(peer->sendText("still reading"));
  EXPECT_EQ(pending.get(), "still reading");
}

class CloseFrameTest : public WebSocketTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(CloseFrameTest, IsAnsweredWithTheSameCodeAndEndsTheRead) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto pending = readAsync();

  ASSERT_TRUE(peer->sendClose(GetParam(), "going away"));
  EXPECT_EQ(peer->waitForCloseFrame(kWait), GetParam());
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_PRED2(contains, r.error().message, "close code " + std::to_string(GetParam()));
  EXPECT_TRUE(peer->waitForDisconnect(kWait));
  EXPECT_FALSE(conn->read());
}

INSTANTIATE_TEST_SUITE_P(Codes, CloseFrameTest, ::testing::Values(1000, 1001, 4001));

TEST_F(WebSocketTest, CloseEndsABlockedReadPromptlyWithoutACloseFrame) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto pending = readAsync();
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);

  auto start = Clock::now();
  conn->close();
  ASSERT_EQ(pending.wait_for(1s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(pending.get());

  EXPECT_TRUE(peer->waitForDisconnect(kWait));
  EXPECT_EQ(peer->waitForCloseFrame(0ms), std::nullopt);
  EXPECT_FALSE(conn->writeText("after close"));
  EXPECT_FALSE(conn->read());
  conn->close();  // a second close does nothing
}

TEST_F(WebSocketTest, DroppedTcpConnectionFailsTheRead) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto pending = readAsync();
  peer->drop();
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_PRED2(contains, r.error().message, "read: ");
}

TEST_F(WebSocketTest, MessagesOfOneMebibyteGoBothWays) {
  ASSERT_NO_FATAL_FAILURE(connect());
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);

  ASSERT_TRUE(conn->writeText(big));
  EXPECT_EQ(peer->receive(kWait), big);

  auto pending = readAsync();
  ASSERT_TRUE(peer->sendText(big));
  EXPECT_EQ(pending.get(), big);
}

// Dial failures: each must be reported promptly, naming the stage.
struct DialFailureCase {
  std::string name;
  WsTestServerOptions::Upgrade upgrade;
  bool tlsNeverCompletes;
  std::string scheme;  // replaces the server's scheme when set
  std::string expected;
};

class DialFailureTest : public ::testing::TestWithParam<DialFailureCase> {};

TEST_P(DialFailureTest, FailsWithinTheTimeLimit) {
  const auto& c = GetParam();
  WsTestServerOptions options;
  options.upgrade = c.upgrade;
  tolvane::testing::TestPki pki;
  if (c.tlsNeverCompletes) {
    pki = makeTestPki();
    options.certPem = pki.serverCertPem;
    options.keyPem = pki.serverKeyPem;
    options.completeTls = false;
  }
  WsTestServer server(options);
  std::string url = server.url();
  if (!c.scheme.empty()) url = c.scheme + url.substr(url.find("://"));

  auto start = Clock::now();
  auto r = dial(url, 300ms);
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_PRED2(contains, r.error().message, c.expected);
  EXPECT_LT(elapsed, 2s);
}

using Upgrade = WsTestServerOptions::Upgrade;
INSTANTIATE_TEST_SUITE_P(
    Cases, DialFailureTest,
    ::testing::Values(
        DialFailureCase{"UpgradeRefused", Upgrade::Reject, false, "",
                        "websocket handshake: server answered HTTP 403 Forbidden"},
        DialFailureCase{"UpgradeNeverAnswered", Upgrade::NoAnswer, false, "",
                        "websocket handshake: timed out after 300ms"},
        DialFailureCase{"TlsNeverAnswered", Upgrade::Accept, true, "",
                        "tls handshake: timed out after 300ms"},
        DialFailureCase{"HttpsScheme", Upgrade::Accept, false, "https",
                        "unsupported URL scheme \"https\""},
        DialFailureCase{"HttpScheme", Upgrade::Accept, false, "http",
                        "unsupported URL scheme \"http\""}),
    [](const auto& p) { return p.param.name; });

TEST(WebSocketDialTest, RefusedPortIsReported) {
  // A port that was just free: bind, read it, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  auto port = std::to_string(ntohs(addr.sin_port));

  auto r = dial("ws://127.0.0.1:" + port + "/ws", 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "dial tcp 127.0.0.1:" + port + ": connection refused");
}

struct RefusedUrl {
  const char* url;
  const char* error;  // the whole error text
};

class RefusedUrlTest : public ::testing::TestWithParam<RefusedUrl> {};

TEST_P(RefusedUrlTest, FailsBeforeDialingWithTheReason) {
  auto r = dial(GetParam().url, 1s);
  ASSERT_FALSE(r) << GetParam().url;
  EXPECT_EQ(r.error().message, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedUrlTest,
    ::testing::Values(
        RefusedUrl{"127.0.0.1:80/ws", "malformed URL \"127.0.0.1:80/ws\""},
        RefusedUrl{"portal.example.com/ws", "malformed URL \"portal.example.com/ws\""},
        RefusedUrl{"ws:/127.0.0.1/ws", "malformed URL \"ws:/127.0.0.1/ws\""},
        RefusedUrl{"ftp://127.0.0.1/ws", "unsupported URL scheme \"ftp\" (want ws or wss)"},
        RefusedUrl{"HTTPS://127.0.0.1/ws", "unsupported URL scheme \"https\" (want ws or wss)"},
        RefusedUrl{"ws:///ws", "missing host in URL \"ws:///ws\""},
        RefusedUrl{"ws://u:p@:1/ws", "missing host in URL \"ws://u:p@:1/ws\""},
        RefusedUrl{"ws://127.0.0.1:99999/ws",
                   "invalid port \"99999\" in URL \"ws://127.0.0.1:99999/ws\""},
        RefusedUrl{"ws://127.0.0.1:0/ws", "invalid port \"0\" in URL \"ws://127.0.0.1:0/ws\""},
        RefusedUrl{"ws://[v1.x]:1/ws", "malformed host in URL \"ws://[v1.x]:1/ws\""},
        // No URL at all: one text for each, whichever part is at fault.
        RefusedUrl{"ws://[::1/ws", "malformed URL \"ws://[::1/ws\""},
        RefusedUrl{"ws://[::1]x/ws", "malformed URL \"ws://[::1]x/ws\""},
        RefusedUrl{"ws://127.0.0.1:8x/ws", "malformed URL \"ws://127.0.0.1:8x/ws\""},
        RefusedUrl{"ws://127.0.0.1 /ws", "malformed URL \"ws://127.0.0.1 /ws\""},
        RefusedUrl{"ws://a@b@127.0.0.1/ws", "malformed URL \"ws://a@b@127.0.0.1/ws\""},
        RefusedUrl{"ws://127.0.0.1/w%zz", "malformed URL \"ws://127.0.0.1/w%zz\""},
        RefusedUrl{"", "malformed URL \"\""}));

// URLs the portal setting may be written as: what reaches the server. The
// Host header is the address and port whatever else the URL holds.
struct DialedUrl {
  const char* name;
  const char* prefix;  // before "127.0.0.1:<port>"
  const char* suffix;  // after it
  const char* target;  // the request target sent
};

class DialedUrlTest : public ::testing::TestWithParam<DialedUrl> {};

TEST_P(DialedUrlTest, SendsTheTargetAndHost) {
  const DialedUrl& c = GetParam();
  WsTestServer server;
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  auto conn = dial(c.prefix + hostPort + c.suffix, 5s);
  ASSERT_TRUE(conn) << conn.error();
  auto peer = server.waitForConnection(kWait);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->request().target, c.target);
  EXPECT_EQ(peer->request().header("Host"), hostPort);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DialedUrlTest,
    ::testing::Values(DialedUrl{"UpperCaseScheme", "WS://", "/ws?agentId=1", "/ws?agentId=1"},
                      DialedUrl{"NoPath", "ws://", "", "/"},
                      DialedUrl{"QueryWithoutPath", "ws://", "?agentId=1", "/?agentId=1"},
                      DialedUrl{"FragmentDropped", "ws://", "/ws?a=1#part", "/ws?a=1"},
                      DialedUrl{"EscapesKept", "ws://", "/a%2Fb/ws?k=%20", "/a%2Fb/ws?k=%20"},
                      DialedUrl{"UserinfoLeftOut", "ws://user:pa%40ss@", "/ws", "/ws"}),
    [](const auto& p) { return std::string(p.param.name); });

// wss against a server whose certificate is made for `names`, with the test
// authority trusted or not.
class SecureWebSocketTest : public ::testing::Test {
 protected:
  void startServer(const std::vector<std::string>& names) {
    pki = makeTestPki(names);
    WsTestServerOptions options;
    options.certPem = pki.serverCertPem;
    options.keyPem = pki.serverKeyPem;
    server = std::make_unique<WsTestServer>(options);
  }

  std::string url(const std::string& host) const {
    return "wss://" + host + ":" + std::to_string(server->port()) + "/ws?agentId=1";
  }

  tolvane::testing::TestPki pki;
  std::unique_ptr<WsTestServer> server;
};

TEST_F(SecureWebSocketTest, TrustedCertificateWorksByAddressAndByName) {
  startServer({"127.0.0.1", "localhost"});
  ScopedTrustedCerts trust(pki.caCertPem);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto c = dial(url(host), 5s);
    ASSERT_TRUE(c) << host << ": " << c.error();
    auto peer = server->waitForConnection(kWait);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->request().target, "/ws?agentId=1");
    ASSERT_TRUE((*c)->writeText("over tls"));
    EXPECT_EQ(peer->receive(kWait), "over tls");
    ASSERT_TRUE(peer->sendText("back"));
    EXPECT_EQ((*c)->read(), "back");
  }
}

TEST_F(SecureWebSocketTest, UntrustedCertificateIsRefused) {
  startServer({"127.0.0.1"});
  auto other = makeTestPki();
  ScopedTrustedCerts trust(other.caCertPem);
  auto c = dial(url("127.0.0.1"), 5s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message,
            "tls handshake: certificate verify failed: unable to get local issuer certificate");
}

TEST_F(SecureWebSocketTest, HostNameMismatchIsRefused) {
  startServer({"portal.example.test"});
  ScopedTrustedCerts trust(pki.caCertPem);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto c = dial(url(host), 5s);
    ASSERT_FALSE(c) << host;
    EXPECT_EQ(c.error().message,
              host == "localhost" ? "tls handshake: certificate verify failed: hostname mismatch"
                                  : "tls handshake: certificate verify failed: IP address mismatch");
  }
}

// --- Messages queued on the event loop --------------------------------------

// A connection to a loopback server, driven through the asynchronous calls.
class AsyncConnectionTest : public ::testing::Test {
 protected:
  void connect(Limits limits = {}) {
    auto c = dial(server.url("/ws"), 5s, limits);
    ASSERT_TRUE(c) << c.error();
    conn = *c;
    peer = server.waitForConnection(kWait);
    ASSERT_TRUE(peer);
  }

  // Starts reading: each message into got, and why reading ended into the
  // future returned.
  std::future<std::string> collect() {
    conn->startReading(
        [this](std::string m) {
          std::lock_guard lock(gotMu);
          got.push_back(std::move(m));
        },
        [this](Error why) { endedWith.set_value(why.message); });
    return endedWith.get_future();
  }

  // Declared before the connection, so that they are destroyed after it.
  std::mutex gotMu;
  std::vector<std::string> got;
  std::promise<std::string> endedWith;
  WsTestServer server;
  ConnectionPtr conn;
  WsTestPeerPtr peer;
};

// Messages go out in the order sent; each callback gets its message back.
// After the peer is gone a large write fails, and every message queued
// behind it fails too, in order, with the same error.
TEST_F(AsyncConnectionTest, SendsInOrderAndFailsTheRestAfterAFailedWrite) {
  ASSERT_NO_FATAL_FAILURE(connect());
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> outcomes;
  auto record = [&](Status st, std::string message) {
    std::lock_guard lock(mu);
    outcomes.emplace_back(message.substr(0, 8), st.has_value());
  };
  for (int i = 0; i < 5; ++i) conn->send("message " + std::to_string(i), record);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(peer->receive(kWait), "message " + std::to_string(i));

  peer->drop();
  ASSERT_TRUE(peer->waitForDisconnect(kWait));
  std::this_thread::sleep_for(100ms);
  conn->send(std::string(8 << 20, 'a'), record);  // larger than any socket buffer
  conn->send("behind 1", record);
  conn->send("behind 2", record);
  auto deadline = Clock::now() + kWait;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (outcomes.size() >= 8) break;
    }
    ASSERT_LT(Clock::now(), deadline) << "callbacks missing";
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(outcomes.size(), 8u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(outcomes[static_cast<size_t>(i)].second);
  EXPECT_EQ(outcomes[5], (std::pair<std::string, bool>{"aaaaaaaa", false}));
  EXPECT_EQ(outcomes[6], (std::pair<std::string, bool>{"behind 1", false}));
  EXPECT_EQ(outcomes[7], (std::pair<std::string, bool>{"behind 2", false}));
  EXPECT_FALSE(conn->writeText("later"));
}

// Whether this process's TCP socket to the given loopback port is corked,
// or nothing when there is no such socket.
std::optional<bool> corkedSocketTo(uint16_t port) {
  std::optional<bool> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
      continue;
    int corked = 0;
    socklen_t corkedSize = sizeof corked;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_CORK, &corked, &corkedSize) == 0) found = corked != 0;
  }
  return found;
}

// Messages queued behind a write go out as one corked batch: all arrive,
// whole and in order, and once the last has been written the socket is
// uncorked, so that nothing waits on the kernel's own timer. A message sent
// alone afterwards goes out too.
TEST_F(AsyncConnectionTest, QueuedMessagesGoOutTogetherAndTheSocketIsUncorkedAfter) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // Shared with the callbacks, which may outlive a test that failed.
  auto written = std::make_shared<std::atomic<int>>(0);
  auto count = [written](Status st, std::string) {
    if (st) ++*written;
  };
  std::vector<std::string> messages;
  for (size_t i = 0; i < 40; ++i)
    messages.push_back("answer " + std::to_string(i) + " " + std::string(i * 97, 'x'));
  loop::post([c = conn, messages, count] {  // all queued in one turn of the loop
    for (const auto& m : messages) c->send(m, count);
  });
  for (const auto& m : messages) ASSERT_EQ(peer->receive(kWait), m);
  auto deadline = Clock::now() + kWait;
  while (written->load() < 40 || corkedSocketTo(server.port()) != std::optional<bool>(false)) {
    ASSERT_LT(Clock::now(), deadline) << "written " << written->load() << ", corked "
                                      << corkedSocketTo(server.port()).value_or(true);
    std::this_thread::sleep_for(5ms);
  }
  conn->send("after", count);
  EXPECT_EQ(peer->receive(kWait), "after");
}

// Reading hands over each message, then ends once with the reason.
TEST_F(AsyncConnectionTest, ReadsUntilThePeerCloses) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto ended = collect();
  ASSERT_TRUE(peer->sendText("one"));
  ASSERT_TRUE(peer->sendBinary("two"));
  ASSERT_TRUE(peer->sendClose(1001, "bye"));
  ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
  EXPECT_PRED2(contains, ended.get(), "close code 1001: bye");
  std::lock_guard lock(gotMu);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

// A message over the limit is refused from its header: reading ends, the
// connection is not kept.
TEST_F(AsyncConnectionTest, MessageOverTheLimitEndsReading) {
  ASSERT_NO_FATAL_FAILURE(connect(Limits{1024, Duration{0}, Duration{0}}));
  std::promise<std::string> ended;
  std::atomic<int> messages{0};
  conn->startReading([&](std::string) { ++messages; },
                     [&](Error why) { ended.set_value(why.message); });
  ASSERT_TRUE(peer->sendText(std::string(1024, 'k')));
  ASSERT_TRUE(peer->sendText(std::string(4096, 'x')));
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_PRED2(contains, f.get(), "read: ");
  EXPECT_EQ(messages.load(), 1);
  EXPECT_TRUE(peer->waitForDisconnect(kWait));
}

// Text frames must hold UTF-8: large ones with characters throughout come
// through whole; one with a byte that cannot be UTF-8 far past its first
// accented letter ends reading and the connection.
TEST_F(AsyncConnectionTest, TextThatIsNotUtf8EndsReading) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto ended = collect();
  std::string text;
  while (text.size() < 200000) text += "caf\xC3\xA9 \xE2\x82\xAC 12,50 \xF0\x9F\x98\x80 " + std::string(40, 'x');
  ASSERT_TRUE(peer->sendText(text));
  std::string broken = text;
  broken[150001] = '\xFF';
  // Not asserted: the client may hang up on the bad byte while the rest of
  // the frame is still being written, and then this write fails.
  peer->sendText(broken);
  ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
  EXPECT_PRED2(contains, ended.get(), "read: ");
  EXPECT_TRUE(peer->waitForDisconnect(kWait));
  std::lock_guard lock(gotMu);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == text);
}

// A quiet connection gets pings, which the peer answers, so it stays up.
TEST_F(AsyncConnectionTest, QuietConnectionIsKeptUpWithPings) {
  ASSERT_NO_FATAL_FAILURE(connect(Limits{0, Duration{0}, 600ms}));
  // The reading ends when the fixture closes the connection, after this
  // body has returned: the flag must outlive it.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  conn->startReading([](std::string) {}, [ended](Error) { *ended = true; });
  EXPECT_TRUE(peer->waitForPings(3, 3s));
  EXPECT_FALSE(ended->load());
  ASSERT_TRUE(peer->sendText("still here"));
  EXPECT_TRUE(conn->writeText("and here"));
  EXPECT_EQ(peer->receive(kWait), "and here");
}

// How a RawPeer reads: `chunk` bytes at a time with a pause after each,
// through a small receive buffer, like a peer on a slow link. chunk 0: as
// fast as it can.
struct Pace {
  std::size_t chunk = 0;
  std::chrono::milliseconds pause{0};
};

// A peer that completes the upgrade over a raw socket and then either
// reads and discards everything without ever answering (no pong), at the
// pace given, or reads nothing at all.
class RawPeer {
 public:
  // A small receive buffer, when paced, keeps the kernel from taking in the
  // whole message at once on the peer's side.
  explicit RawPeer(bool readAfterUpgrade, Pace pace = Pace{})
      : peer([this, readAfterUpgrade, pace](int c) { serve(c, readAfterUpgrade, pace); },
             static_cast<int>(pace.chunk)) {}
  std::string url() const { return peer.url(); }

 private:
  void serve(int c, bool readAfterUpgrade, Pace pace) {
    char buf[4096];
    if (readAfterUpgrade && pace.chunk > 0) {
      std::vector<char> slow(pace.chunk);
      for (;;) {
        ssize_t n = ::read(c, slow.data(), slow.size());
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(pace.pause);
      }
    } else if (readAfterUpgrade) {
      while (::read(c, buf, sizeof buf) > 0) {
      }
    } else {
      // Holds the connection without reading until the test is done with
      // it; then, if asked, takes in everything until the end.
      while (::recv(c, buf, 1, MSG_PEEK | MSG_DONTWAIT) != 0 && !done.load())
        std::this_thread::sleep_for(20ms);
      if (drainWhenDone.load()) {
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;)
          received += static_cast<std::size_t>(n);
      }
    }
    ::close(c);
  }

 public:
  std::atomic<bool> drainWhenDone{false};
  std::atomic<bool> done{false};
  std::atomic<std::size_t> received{0};  // bytes read after the upgrade, when paced

 private:
  tolvane::testing::RawUpgradePeer peer;
};

// bytesHanded and bytesAcknowledged, read on the loop.
std::pair<std::uint64_t, std::uint64_t> deliveryCounts(const ConnectionPtr& c) {
  std::promise<std::pair<std::uint64_t, std::uint64_t>> counts;
  loop::post([&] { counts.set_value({c->bytesHanded(), c->bytesAcknowledged()}); });
  return counts.get_future().get();
}

// A peer that takes nothing in beyond its small receive buffer: messages
// whose writes completed are in our send queue, not at the peer, and the
// acknowledged count stops short of what was handed to the socket. Once the
// peer reads, it catches up with all of it. After close it keeps the last
// reading.
TEST_F(AsyncConnectionTest, AcknowledgedCountStopsWhereThePeerStoppedTakingIn) {
  RawPeer stuck(false, Pace{4096, 0ms});
  stuck.drainWhenDone = true;
  auto c = dial(stuck.url(), 5s);
  ASSERT_TRUE(c) << c.error();
  const auto [handedAtStart, ackedAtStart] = deliveryCounts(*c);
  // The upgrade request went out and was taken in.
  EXPECT_GT(handedAtStart, 100u);
  EXPECT_LE(ackedAtStart, handedAtStart);

  constexpr int kMessages = 16;
  constexpr std::size_t kMessageBytes = 1000;
  std::atomic<int> written{0};
  for (int i = 0; i < kMessages; ++i)
    (*c)->send(std::string(kMessageBytes, 'x'), [&](Status st, std::string) {
      if (st) ++written;
    });
  // Every write completes: the kernel takes them into the send buffer.
  for (auto deadline = Clock::now() + kWait; written.load() < kMessages && Clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(written.load(), kMessages);
  std::this_thread::sleep_for(200ms);  // time for every acknowledgement there is
  const auto [handed, acked] = deliveryCounts(*c);
  EXPECT_GE(handed, handedAtStart + kMessages * kMessageBytes);
  EXPECT_LT(acked, handed) << "the peer's buffer cannot hold " << kMessages * kMessageBytes;
  EXPECT_GT(acked, handedAtStart) << "the peer took in the first messages";

  stuck.done = true;
  std::uint64_t caughtUp = 0;
  for (auto deadline = Clock::now() + kWait; Clock::now() < deadline;) {
    caughtUp = deliveryCounts(*c).second;
    if (caughtUp == handed) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(caughtUp, handed);
  (*c)->close();
  EXPECT_EQ(deliveryCounts(*c).second, handed);
}

TEST_F(AsyncConnectionTest, SilentPeerEndsTheReadAfterTheIdleLimit) {
  RawPeer silent(true);
  auto c = dial(silent.url(), 5s, Limits{0, Duration{0}, 600ms});
  ASSERT_TRUE(c) << c.error();
  std::promise<std::string> ended;
  auto start = Clock::now();
  (*c)->startReading([](std::string) {}, [&](Error why) { ended.set_value(why.message); });
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_GE(Clock::now() - start, 500ms);
  EXPECT_PRED2(contains, f.get(), "nothing received");
  (*c)->close();
}

// A peer that stops reading: the write past the limit fails, and so does
// what waits behind it, instead of hanging.
TEST_F(AsyncConnectionTest, WriteToAPeerThatStopsReadingFailsAtTheLimit) {
  RawPeer stuck(false);
  auto c = dial(stuck.url(), 5s, Limits{0, 300ms, Duration{0}});
  ASSERT_TRUE(c) << c.error();
  std::promise<std::string> first;
  std::promise<bool> second;
  (*c)->send(std::string(64 << 20, 'x'),
             [&](Status st, std::string) { first.set_value(st ? "" : st.error().message); });
  (*c)->send("behind", [&](Status st, std::string) { second.set_value(st.has_value()); });
  auto f = first.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_PRED2(contains, f.get(), "timed out after 300ms");
  auto g = second.get_future();
  ASSERT_EQ(g.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(g.get());
  stuck.done = true;
}

// The write limit is armed once for a run of messages: a message that
// starts late in a limit armed for an earlier one still gets a whole limit
// of its own before it is given up.
TEST_F(AsyncConnectionTest, MessageStartedLateInTheLimitGetsAWholeLimit) {
  RawPeer stuck(false);
  auto c = dial(stuck.url(), 5s, Limits{0, 400ms, Duration{0}});
  ASSERT_TRUE(c) << c.error();
  std::promise<bool> first;
  (*c)->send("early", [&](Status st, std::string) { first.set_value(st.has_value()); });
  auto f = first.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(f.get());
  std::this_thread::sleep_for(300ms);
  std::promise<std::string> second;
  auto start = Clock::now();
  (*c)->send(std::string(64 << 20, 'x'),
             [&](Status st, std::string) { second.set_value(st ? "" : st.error().message); });
  auto g = second.get_future();
  ASSERT_EQ(g.wait_for(kWait), std::future_status::ready);
  EXPECT_GE(Clock::now() - start, 400ms);
  EXPECT_PRED2(contains, g.get(), "timed out after 400ms");
  stuck.done = true;
}

// A peer on a slow link: the message takes several times the write limit and
// the idle limit to go out, but the socket keeps taking bytes, so neither
// limit cuts it. The peer never answers a ping: what keeps the connection
// up is the message moving. The stream stays usable afterwards.
TEST_F(AsyncConnectionTest, LongWriteThatKeepsMovingOutlastsTheLimits) {
  constexpr std::size_t kMessage = 32u << 20;
  // About 8 MB/s: far more per write limit than the sender's socket buffer
  // (4 MiB at most) holds, so the socket takes bytes well within each limit.
  RawPeer slow(true, Pace{64u << 10, 8ms});
  auto c = dial(slow.url(), 5s, Limits{0, 1s, 1500ms});
  ASSERT_TRUE(c) << c.error();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  (*c)->startReading([](std::string) {}, [ended](Error) { *ended = true; });
  std::promise<std::string> written;
  auto start = Clock::now();
  (*c)->send(std::string(kMessage, 'x'),
             [&](Status st, std::string) { written.set_value(st ? "" : st.error().message); });
  auto f = written.get_future();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto took = Clock::now() - start;
  EXPECT_EQ(f.get(), "");
  EXPECT_FALSE(ended->load());
  // It did take longer than both limits, so both were put to the test.
  EXPECT_GT(took, 1500ms);
  EXPECT_TRUE((*c)->writeText("after"));
  for (auto deadline = Clock::now() + kWait;
       slow.received.load() < kMessage && Clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(slow.received.load(), kMessage);
  (*c)->close();
}

}  // namespace
}  // namespace tolvane::ws
