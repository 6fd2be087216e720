#include "agent/queue/offline_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/log_capture.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

class OfflineQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "queue-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    path = (dir / "queue.jsonl").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  void writeFile(const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string readFile() const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir;
  std::string path;
};

WSMessage response(const std::string& id, int status = 200) {
  RequestResponsePayload p;
  p.Status = status;
  p.Headers = {{"Content-Type", "application/json"}};
  p.Body = json::Value::Object{{"id", id}};
  return WSMessage{"request_response", id, true, p, std::nullopt};
}

WSMessage failure(const std::string& id) {
  return WSMessage{"request_response", id, false, std::nullopt, std::string("request failed: timeout")};
}

std::string line(const WSMessage& m) { return encodeMessage(m).value() + "\n"; }

std::vector<std::string> ids(const std::vector<WSMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.RequestID);
  return out;
}

TEST_F(OfflineQueueTest, SurvivesRestartInOrder) {
  {
    testing::LogCapture log;
    auto q = NewOfflineQueue(path, 10);
    ASSERT_TRUE(q->Enqueue(response("r1")));
    ASSERT_TRUE(q->Enqueue(failure("r2")));
    ASSERT_TRUE(q->Enqueue(response("r3", 500)));
    EXPECT_TRUE(log.contains("Queued message (requestId=r3, type=request_response), queue size: 3"))
        << log.dump();
  }
  EXPECT_EQ(readFile(), line(response("r1")) + line(failure("r2")) + line(response("r3", 500)));

  testing::LogCapture log;
  auto q = NewOfflineQueue(path, 10);
  EXPECT_EQ(q->Size(), 3);
  EXPECT_TRUE(log.contains("Loaded 3 queued messages from disk")) << log.dump();
  auto drained = q->Drain();
  ASSERT_EQ(ids(drained), (std::vector<std::string>{"r1", "r2", "r3"}));
  // Read back, the payload is a generic value: same content, keys sorted.
  EXPECT_EQ(encodeMessage(drained[0]).value(),
            R"({"type":"request_response","requestId":"r1","success":true,"payload":{"body":{"id":"r1"},"headers":{"Content-Type":"application/json"},"status":200}})");
  EXPECT_EQ(encodeMessage(drained[1]).value(), encodeMessage(failure("r2")).value());
}

struct CapacityCase {
  std::int64_t capacity;
  int accepted;
  const char* refusal;
};

class QueueCapacity : public OfflineQueueTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(QueueCapacity, RefusesAtCapacityWithoutTouchingTheFile) {
  auto q = NewOfflineQueue(path, GetParam().capacity);
  for (int i = 0; i < GetParam().accepted; ++i) ASSERT_TRUE(q->Enqueue(response(std::to_string(i))));
  std::string before = fs::exists(path) ? readFile() : "<none>";
  auto st = q->Enqueue(response("extra"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, GetParam().refusal);
  EXPECT_EQ(q->Size(), GetParam().accepted);
  EXPECT_EQ(fs::exists(path) ? readFile() : "<none>", before);
}

INSTANTIATE_TEST_SUITE_P(Table, QueueCapacity,
                         ::testing::Values(CapacityCase{0, 0, "offline queue is full (0/0)"},
                                           CapacityCase{-3, 0, "offline queue is full (0/-3)"},
                                           CapacityCase{2, 2, "offline queue is full (2/2)"}));

TEST_F(OfflineQueueTest, LoadsBeyondCapacityThenRefuses) {
  writeFile(line(response("a")) + line(response("b")) + line(response("c")));
  auto q = NewOfflineQueue(path, 2);
  EXPECT_EQ(q->Size(), 3);
  auto st = q->Enqueue(response("d"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "offline queue is full (3/2)");
}

struct FileCase {
  const char* name;
  std::string content;
  std::vector<std::string> loaded;
  size_t warnings;
};

class QueueFileLoad : public OfflineQueueTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(QueueFileLoad, LoadsGoodLinesAndWarnsAboutOthers) {
  writeFile(GetParam().content);
  testing::LogCapture log;
  auto q = OfflineQueue::NewOfflineQueueForTest(path, 100, 1000);
  EXPECT_EQ(log.count("WARNING: Skipping malformed queue entry: "), GetParam().warnings) << log.dump();
  EXPECT_FALSE(log.contains("Failed to load")) << log.dump();
  EXPECT_EQ(ids(q->Drain()), GetParam().loaded);
  if (!GetParam().loaded.empty()) {
    EXPECT_TRUE(log.contains("Loaded " + std::to_string(GetParam().loaded.size()) +
                             " queued messages from disk"))
        << log.dump();
  } else {
    EXPECT_FALSE(log.contains("Loaded ")) << log.dump();
  }
}

std::string crlf(const WSMessage& m) { return encodeMessage(m).value() + "\r\n"; }

INSTANTIATE_TEST_SUITE_P(
    Table, QueueFileLoad,
    ::testing::Values(
        FileCase{"BlankAndGarbageBetweenGood", line(response("a")) + "\n" + "not json at all\n" + line(response("b")),
                 {"a", "b"}, 2},
        FileCase{"WindowsLineEnds", crlf(response("a")) + crlf(failure("b")), {"a", "b"}, 0},
        FileCase{"LastLineWithoutLineFeed", line(response("a")) + encodeMessage(response("b")).value(),
                 {"a", "b"}, 0},
        FileCase{"WrongTypesAndTrailingData",
                 R"({"type":"request_response","requestId":7})" "\n" + line(response("a")) +
                     R"({"type":"x"} {"type":"y"})" "\n",
                 {"a"}, 2},
        FileCase{"NullLineIsAnEmptyEnvelope", "null\n", {""}, 0},
        FileCase{"OnlyBlankLines", "\n\n", {}, 2},
        // Lines over the limit are skipped, and the lines after them still load.
        FileCase{"LineOverLimit", line(response("a")) + std::string(1500, 'x') + "\n" + line(response("b")),
                 {"a", "b"}, 1},
        FileCase{"LongGoodLineOverLimit",
                 line(response(std::string(1200, 'q'))) + line(response("b")), {"b"}, 1},
        FileCase{"LastLineOverLimitWithoutLineFeed", line(response("a")) + std::string(5000, 'x'), {"a"}, 1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(OfflineQueueTest, MissingFileLoadsEmptyQuietly) {
  testing::LogCapture log;
  auto q = NewOfflineQueue(path, 10);
  EXPECT_EQ(q->Size(), 0);
  EXPECT_TRUE(log.messages().empty()) << log.dump();
}

TEST_F(OfflineQueueTest, UnreadableFileIsReportedAndQueueStaysUsable) {
  fs::create_directory(path);  // open succeeds, every read fails
  testing::LogCapture log;
  auto q = NewOfflineQueue(path, 10);
  EXPECT_TRUE(log.contains("WARNING: Failed to load offline queue from disk: read " + path)) << log.dump();
  EXPECT_EQ(q->Size(), 0);
}

TEST_F(OfflineQueueTest, LineOverOneMebibyteRoundTrips) {
  RequestResponsePayload p;
  p.Status = 200;
  p.Body = std::string(2 * 1024 * 1024, 'z') + "<&>";
  WSMessage big{"request_response", "big", true, p, std::nullopt};
  {
    auto q = NewOfflineQueue(path, 10);
    ASSERT_TRUE(q->Enqueue(response("before")));
    ASSERT_TRUE(q->Enqueue(big));
    ASSERT_TRUE(q->Enqueue(response("after")));
  }
  ASSERT_GT(fs::file_size(path), 2u * 1024 * 1024);
  testing::LogCapture log;
  auto drained = NewOfflineQueue(path, 10)->Drain();
  ASSERT_EQ(ids(drained), (std::vector<std::string>{"before", "big", "after"})) << log.dump();
  const json::Value* body = std::get<json::Value>(*drained[1].Payload).find("body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(*body, p.Body);
}

TEST_F(OfflineQueueTest, MissingDirectoryKeepsMessageInMemory) {
  std::string nowhere = (dir / "absent" / "queue.jsonl").string();
  auto q = NewOfflineQueue(nowhere, 10);
  auto st = q->Enqueue(response("r1"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("failed to create queue temp file: open " + nowhere + ".tmp: ", 0), 0u)
      << st.error();
  EXPECT_EQ(q->Size(), 1);
  EXPECT_EQ(ids(q->Drain()), std::vector<std::string>{"r1"});
}

TEST_F(OfflineQueueTest, FilesAreReadableByTheOwnerOnly) {
  // A temp file left behind with wide permissions must not pass them on.
  { std::ofstream(path + ".tmp") << "stale"; }
  ::chmod((path + ".tmp").c_str(), 0666);
  mode_t old = ::umask(0);
  auto q = NewOfflineQueue(path, 10);
  auto st = q->Enqueue(response("r1"));
  ::umask(old);
  ASSERT_TRUE(st) << st.error();
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(OfflineQueueTest, UnwritableMessageStaysInMemoryOnly) {
  testing::LogCapture log;
  auto q = NewOfflineQueue(path, 10);
  ASSERT_TRUE(q->Enqueue(response("a")));
  WSMessage bad{"request_response", "nan", true, json::Value(std::nan("")), std::nullopt};
  ASSERT_TRUE(q->Enqueue(bad));
  EXPECT_TRUE(log.contains("WARNING: Failed to marshal queue entry: json: unsupported value: NaN")) << log.dump();
  EXPECT_EQ(readFile(), line(response("a")));
  EXPECT_EQ(q->Size(), 2);
}

TEST_F(OfflineQueueTest, DrainEmptiesTheFile) {
  auto q = NewOfflineQueue(path, 10);
  ASSERT_TRUE(q->Enqueue(response("a")));
  ASSERT_TRUE(q->Enqueue(response("b")));
  testing::LogCapture log;
  EXPECT_EQ(ids(q->Drain()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(log.contains("Drained 2 messages from offline queue")) << log.dump();
  EXPECT_EQ(q->Size(), 0);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(OfflineQueueTest, DrainOfEmptyQueueTouchesNothing) {
  writeFile("garbage that stays\n");
  auto q = NewOfflineQueue(path, 10);
  testing::LogCapture log;
  EXPECT_TRUE(q->Drain().empty());
  EXPECT_TRUE(log.messages().empty()) << log.dump();
  EXPECT_EQ(readFile(), "garbage that stays\n");
}

TEST_F(OfflineQueueTest, ConcurrentEnqueuesAllReachTheFileInTheirOrder) {
  auto q = NewOfflineQueue(path, 1000);
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&q, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(q->Enqueue(response(std::to_string(t) + "-" + std::to_string(i))));
    });
  }
  for (auto& th : threads) th.join();
  auto drained = NewOfflineQueue(path, 1000)->Drain();
  ASSERT_EQ(drained.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& m : drained) {
    int t = m.RequestID[0] - '0';
    EXPECT_EQ(m.RequestID, std::to_string(t) + "-" + std::to_string(next[static_cast<size_t>(t)]++));
  }
}

// Reads the queue file as the next start would and checks that every line is
// a whole envelope numbered 0, 1, 2, ... in order. Returns the count.
size_t checkQueueFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string l;
  size_t n = 0;
  while (std::getline(in, l)) {
    auto msg = decodeMessage(l);
    EXPECT_TRUE(msg) << "line " << n << ": " << (msg ? "" : msg.error().message);
    if (!msg) return n;
    EXPECT_EQ(msg->RequestID, std::to_string(n));
    ++n;
  }
  return n;
}

TEST_F(OfflineQueueTest, FileAlwaysLoadsAfterKillDuringWrites) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> delayMs(5, 60);
  size_t previous = 0;
  for (int round = 0; round < 8; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Keep the child quiet and away from the test framework.
      int devNull = ::open("/dev/null", O_WRONLY);
      log::setOutput(devNull);
      auto q = NewOfflineQueue(path, 1 << 30);
      for (std::int64_t i = q->Size();; ++i) {
        RequestResponsePayload p;
        p.Status = 200;
        p.Body = std::string(300, 'b');
        (void)q->Enqueue(WSMessage{"request_response", std::to_string(i), true, p, std::nullopt});
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    size_t count = fs::exists(path) ? checkQueueFile(path) : 0;
    EXPECT_GE(count, previous) << "round " << round;
    previous = count;

    testing::LogCapture log;
    auto q = NewOfflineQueue(path, 1 << 30);
    EXPECT_EQ(static_cast<size_t>(q->Size()), count);
    EXPECT_FALSE(log.contains("WARNING")) << log.dump();
  }
  EXPECT_GT(previous, 0u);
}

}  // namespace
}  // namespace tolvane
