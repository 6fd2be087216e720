// Answers count as delivered only once the portal's TCP has acknowledged
// them; whatever a closing connection did not acknowledge goes back to the
// offline queue, oldest first. Against a real loopback portal that either
// reads everything or takes in only what fits its small receive buffer, as
// a portal behind a line that went dark after the first answers.

#include <gtest/gtest.h>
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
  explicit LoopbackPortal(bool readEverything)
      : reads(readEverything), peer([this](int c) { serve(c); }, readEverything ? 0 : 4096) {}
  ~LoopbackPortal() { released = true; }
  std::string url() const { return peer.url(); }

 private:
  void serve(int c) {
    char buf[4096];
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
  std::atomic<bool> released{false};
  tolvane::testing::RawUpgradePeer peer;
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
