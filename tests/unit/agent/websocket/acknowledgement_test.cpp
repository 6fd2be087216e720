// Answers count as delivered only once the portal's TCP has acknowledged
// them; whatever a closing connection did not acknowledge goes back to the
// offline queue, oldest first. Against a real loopback portal that either
// reads everything or takes in only what fits its small receive buffer, as
// a portal behind a line that went dark after the first answers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/posclient/pos_client.h"
#include "agent/queue/offline_queue.h"
#include "agent/websocket/ws_client.h"
#include "support/log_capture.h"
#include "support/ws_test_server.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::LogCapture;

// Completes the upgrade over a raw socket, then reads and discards
// everything (reads), or reads nothing at all with a receive buffer of a
// few KiB, until released.
class LoopbackPortal {
 public:
  explicit LoopbackPortal(bool readEverything) : reads(readEverything) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int bytes = 4096;  // inherited by the accepted socket
    if (!reads) ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    worker = std::thread([this] { serve(); });
  }
  ~LoopbackPortal() {
    released = true;
    ::shutdown(listener, SHUT_RDWR);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    worker.join();
    ::close(listener);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }

 private:
  void serve() {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    fd = c;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string key;
    auto at = request.find("Sec-WebSocket-Key: ");
    if (at != std::string::npos) key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                        tolvane::testing::webSocketAccept(key) + "\r\n\r\n";
    (void)::write(c, reply.data(), reply.size());
    if (reads) {
      while (::read(c, buf, sizeof buf) > 0) {
      }
    } else {
      while (::recv(c, buf, 1, MSG_PEEK | MSG_DONTWAIT) != 0 && !released.load())
        std::this_thread::sleep_for(20ms);
    }
    // Gone for good: nothing the agent's kernel sends later gets in.
    linger off{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(c);
  }

  const bool reads;
  int listener = -1;
  std::atomic<int> fd{-1};
  std::atomic<bool> released{false};
  uint16_t port = 0;
  std::thread worker;
};

enum class End { Disconnect, Stop };

struct Case {
  const char* name;
  bool portalReads;
  End end;
};

class AcknowledgementTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ack-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    queue = OfflineQueue::NewOfflineQueue(dir + "/queue.jsonl", 1000);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::size_t logged(const std::string& exact) const {
    std::size_t n = 0;
    for (const auto& m : logs.messages()) n += m == exact ? 1u : 0u;
    return n;
  }

  LogCapture logs;
  std::string dir;
  std::shared_ptr<OfflineQueue> queue;
};

// Sixteen answers of about 1 KiB are written; then the connection ends.
// The queue must then hold exactly the answers that were outstanding: a
// suffix of what was sent, in order; none when the portal read everything.
TEST_P(AcknowledgementTest, WhatThePortalDidNotAcknowledgeIsQueuedInOrder) {
  const Case& c = GetParam();
  LoopbackPortal portal(c.portalReads);
  auto client = WSClient::NewWSClient(portal.url(), "agent-1", 5s, 5s,
                                      NewPOSClient("http://127.0.0.1:1", "tok", "", 5s, false),
                                      queue);
  ASSERT_TRUE(client->Connect());

  constexpr int kAnswers = 16;
  std::vector<std::string> ids;
  for (int i = 0; i < kAnswers; ++i) {
    ids.push_back("r-" + std::to_string(100 + i));
    auto sent = client->sendTypedResponse("request_response", ids.back(), false, std::nullopt,
                                          std::string(1000, 'e'));
    ASSERT_TRUE(sent) << sent.error();
  }
  // Acknowledgements come within milliseconds on loopback, or never.
  std::size_t outstanding = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 2s;
       std::chrono::steady_clock::now() < deadline;) {
    outstanding = client->unacknowledgedForTest();
    if (outstanding == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  if (c.portalReads) {
    EXPECT_EQ(outstanding, 0u);
  } else {
    EXPECT_GT(outstanding, 0u) << "a portal that reads nothing acknowledged everything";
    EXPECT_LT(outstanding, static_cast<std::size_t>(kAnswers))
        << "its receive buffer took in none of the answers";
  }

  if (c.end == End::Stop)
    client->Stop();
  else
    client->Disconnect();
  EXPECT_EQ(client->unacknowledgedForTest(), 0u);
  queue->Flush();
  std::vector<std::string> queued;
  for (const auto& m : queue->Drain()) queued.push_back(m.RequestID);
  const std::vector<std::string> expected(ids.end() - static_cast<std::ptrdiff_t>(outstanding),
                                          ids.end());
  EXPECT_EQ(queued, expected);
  for (const auto& id : expected)
    EXPECT_EQ(logged("Requeued unacknowledged answer (requestId=" + id + ") after connection loss"),
              1u)
        << id;
  EXPECT_EQ(logged("Connection lost, queuing response (requestId=" + ids.front() + ")"), 0u);
  if (c.end == End::Disconnect) client->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AcknowledgementTest,
    ::testing::Values(Case{"ReadingPortalDisconnect", true, End::Disconnect},
                      Case{"ReadingPortalStop", true, End::Stop},
                      Case{"StalledPortalDisconnect", false, End::Disconnect},
                      Case{"StalledPortalStop", false, End::Stop}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tolvane
