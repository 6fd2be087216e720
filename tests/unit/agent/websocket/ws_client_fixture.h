#pragma once
// A WSClient between a loopback portal (WsTestServer) and a loopback POS
// terminal (HttpTestServer), with its log captured and its queue file in a
// fresh directory.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/posclient/pos_client.h"
#include "agent/queue/offline_queue.h"
#include "agent/protocol/messages.h"
#include "agent/websocket/ws_client.h"
#include "platform/json/json.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/ws_test_server.h"

namespace tolvane::wstest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvane::testing::HttpTestServer;
using tolvane::testing::LogCapture;
using tolvane::testing::RecordedRequest;
using tolvane::testing::TestResponse;
using tolvane::testing::WsTestPeerPtr;
using tolvane::testing::WsTestServer;

inline constexpr auto kWait = 5s;

// A stopped run loop still sleeps its last retry delay (5 s) before it
// returns. Its thread is joined once at the end of the test program rather
// than at the end of every test.
class StoppedRunLoops : public ::testing::Environment {
 public:
  static void adopt(std::thread t) {
    std::lock_guard lock(mu());
    threads().push_back(std::move(t));
  }
  void TearDown() override {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mu());
      all.swap(threads());
    }
    for (auto& t : all) t.join();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::thread>& threads() {
    static std::vector<std::thread> v;
    return v;
  }
};

inline const bool kStoppedRunLoopsRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new StoppedRunLoops);
  return true;
}();

inline json::Value parseJson(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(json::Value());
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback port that nothing listens on.
inline uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Waits until pred holds, checking every few milliseconds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = kWait) {
  auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class WSClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "wsclient-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    queuePath = dir + "/queue.jsonl";
    queue = OfflineQueue::NewOfflineQueue(queuePath, 1000);
  }

  void TearDown() override {
    if (client) client->Stop();
    if (runner.joinable()) StoppedRunLoops::adopt(std::move(runner));
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void makeClient(const std::string& portalURL, Duration posTimeout = 5s) {
    client = WSClient::NewWSClient(portalURL, "agent-1", 5s, posTimeout,
                                   NewPOSClient(terminal.url(), "tok-1", "4321", 5s, false), queue);
  }

  // Connects without a run loop, so nothing reads on the client's side; the
  // test dispatches with handleMessage. Returns the "connect" message.
  std::string connectDirect(const std::string& path = "/ws") {
    if (!client) makeClient(portal.url(path));
    auto connected = client->Connect();
    EXPECT_TRUE(connected) << connected.error();
    peer = portal.waitForConnection(kWait);
    EXPECT_TRUE(peer);
    if (!peer) return "";
    return peer->receive(kWait).value_or("");
  }

  // Starts the run loop on a thread of its own and waits for the "connect"
  // message.
  void startRun(Duration healthInterval = 60s) {
    if (!client) makeClient(portal.url());
    client->setHealthIntervalForTest(healthInterval);
    runner = std::thread([c = client] { c->Run(); });
    peer = portal.waitForConnection(kWait);
    ASSERT_TRUE(peer);
    auto first = peer->receive(kWait);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->starts_with(R"({"type":"connect",)")) << *first;
  }

  // The next message of the given type the portal got, skipping others.
  std::optional<std::string> receiveType(const std::string& type,
                                         std::chrono::milliseconds timeout = kWait) {
    std::string prefix = R"({"type":")" + type + "\"";
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto m = peer->receive(left);
      if (!m) return std::nullopt;
      if (m->starts_with(prefix)) return m;
    }
    return std::nullopt;
  }

  void dispatch(const std::string& text) {
    auto msg = decodeMessage(text);
    ASSERT_TRUE(msg) << text;
    client->handleMessage(*msg);
  }

  bool logged(const std::string& exact) const {
    for (const auto& m : logs.messages())
      if (m == exact) return true;
    return false;
  }

  LogCapture logs;
  HttpTestServer terminal;
  WsTestServer portal;
  std::string dir;
  std::string queuePath;
  std::shared_ptr<OfflineQueue> queue;
  std::shared_ptr<WSClient> client;
  WsTestPeerPtr peer;
  std::thread runner;
};

}  // namespace tolvane::wstest
