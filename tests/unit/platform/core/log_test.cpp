#include "platform/core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "support/log_capture.h"

namespace tolvane {
namespace {

struct LineCase {
  int flags;
  const char* message;
  const char* pattern;
};

class LineForm : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineForm, HeaderThenMessageThenOneLineFeed) {
  auto c = GetParam();
  std::string line = log::formatLine(c.flags, "/src/agent/websocket/ws_client.cpp", 542, c.message);
  EXPECT_TRUE(std::regex_match(line, std::regex(c.pattern))) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Flags, LineForm,
    ::testing::Values(
        LineCase{log::kDate | log::kTime, "hello",
                 R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n)"},
        LineCase{log::kDate | log::kTime | log::kSource, "hello",
                 R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ws_client\.cpp:542: hello\n)"},
        LineCase{0, "already ends\n", "already ends\n"},
        LineCase{log::kDate | log::kTime, "",
                 R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \n)"},
        LineCase{log::kTime, "a\nb", R"(\d{2}:\d{2}:\d{2} a\nb\n)"}));

TEST(Log, WritesWholeLinesFromManyThreadsToTheDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int savedFlags = log::flags();
  log::setFlags(0);
  log::setOutput(fds[1]);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i) TLOG("writer %d line %d %s", t, i, std::string(100, 'x'));
    });
  for (auto& w : writers) w.join();
  log::setOutput(2);
  log::setFlags(savedFlags);
  close(fds[1]);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  std::regex line(R"(writer \d line \d+ x{100}\n)");
  size_t lines = 0;
  for (size_t pos = 0; pos < all.size();) {
    size_t end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string one = all.substr(pos, end - pos + 1);
    EXPECT_TRUE(std::regex_match(one, line)) << one;
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 200u);
}

TEST(Log, CaptureSeesMessages) {
  testing::LogCapture cap;
  TLOG("Queued message (requestId=%s, type=%s), queue size: %d", "r1", "request_response", 3);
  EXPECT_EQ(cap.messages().back(), "Queued message (requestId=r1, type=request_response), queue size: 3");
}

}  // namespace
}  // namespace tolvane
