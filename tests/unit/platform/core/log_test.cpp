#include "platform/core/log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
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

// What a pipe holds right now, without waiting.
std::string drain(int fd) {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

// A thread that holds its lines (as the event loop does) writes them only at
// its flush, but a line of any other thread first writes the held ones: the
// output keeps the order in which lines were logged.
TEST(Log, HeldLinesWaitForTheFlushYetKeepTheirOrder) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  int savedFlags = log::flags();
  log::setFlags(0);
  log::setOutput(fds[1]);

  std::string seenBeforeOther, seenAfterOther, seenBeforeFlush, seenAfterFlush;
  int schedules = 0;
  std::thread holder([&] {
    log::holdLinesOnThisThread([&] { ++schedules; });
    TLOG("held 1");
    TLOG("held 2");
    seenBeforeOther = drain(fds[0]);
    std::thread([] { TLOG("other"); }).join();
    seenAfterOther = drain(fds[0]);
    TLOG("held 3");
    seenBeforeFlush = drain(fds[0]);
    log::flush();
    seenAfterFlush = drain(fds[0]);
    TLOG("held 4");
    log::flush();
  });
  holder.join();
  log::setOutput(2);
  log::setFlags(savedFlags);
  std::string last = drain(fds[0]);
  close(fds[0]);
  close(fds[1]);

  EXPECT_EQ(seenBeforeOther, "");
  EXPECT_EQ(seenAfterOther, "held 1\nheld 2\nother\n");
  EXPECT_EQ(seenBeforeFlush, "");
  EXPECT_EQ(seenAfterFlush, "held 3\n");
  EXPECT_EQ(last, "held 4\n");
  // One flush asked for per batch of held lines: the first, and after the
  // explicit flush the fourth (the third rode on the first's request).
  EXPECT_EQ(schedules, 2);
}

TEST(Log, CaptureSeesMessages) {
  testing::LogCapture cap;
  TLOG("Queued message (requestId=%s, type=%s), queue size: %d", "r1", "request_response", 3);
  EXPECT_EQ(cap.messages().back(), "Queued message (requestId=r1, type=request_response), queue size: 3");
}

}  // namespace
}  // namespace tolvane
