#include "agent/queue/offline_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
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

// The line of a message that was read back from the file and written again:
// its payload is then a generic value, whose keys come out sorted.
std::vector<std::string> ids(const std::vector<QueuedMessage>& msgs) {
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
  // Read back as the text each was queued as, byte for byte: the replay
  // sends that text, never a decoded and encoded again copy.
  EXPECT_EQ(drained[0].Text, encodeMessage(response("r1")).value());
  EXPECT_EQ(drained[1].Text, encodeMessage(failure("r2")).value());
  EXPECT_EQ(drained[2].Text, encodeMessage(response("r3", 500)).value());
  EXPECT_EQ(drained[1].Type, "request_response");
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

struct OverCapacityCase {
  const char* name;
  std::int64_t capacity;
  std::string content;
  std::vector<std::string> loaded;
};

class QueueOverCapacity : public OfflineQueueTest,
                          public ::testing::WithParamInterface<OverCapacityCase> {};

// The capacity may have been lowered since the file was written: every
// well-formed line is still loaded and replayed, oldest first, and Enqueue
// refuses until a Drain. Nothing is left on the disk once all were sent.
TEST_P(QueueOverCapacity, LoadsEveryLineAndRefusesNewOnesUntilADrain) {
  writeFile(GetParam().content);
  testing::LogCapture log;
  auto q = NewOfflineQueue(path, GetParam().capacity);
  EXPECT_FALSE(log.contains("left out")) << log.dump();
  const auto n = std::to_string(GetParam().loaded.size());
  EXPECT_TRUE(log.contains("Loaded " + n + " queued messages from disk")) << log.dump();
  auto st = q->Enqueue(response("new"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "offline queue is full (" + n + "/" + std::to_string(GetParam().capacity) + ")");
  EXPECT_EQ(ids(q->Drain()), GetParam().loaded);
  q->FinishReplay(GetParam().loaded.size());
  EXPECT_EQ(readFile(), "");
  EXPECT_TRUE(NewOfflineQueue(path, GetParam().capacity)->Drain().empty());
}

std::vector<std::string> idRange(int n, const std::string& prefix) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::string manyLines(int n, const std::string& prefix) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line(response(prefix + std::to_string(i)));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueueOverCapacity,
    ::testing::Values(
        OverCapacityCase{"ThreeWithCapacityOne", 1, manyLines(3, "m"), {"m0", "m1", "m2"}},
        // Blank and bad lines are no entries; good ones after them still load.
        OverCapacityCase{"BlankAndBadLinesPastCapacity", 1,
                         line(response("a")) + "\n\r\n" + "garbage\n" + line(response("b")),
                         {"a", "b"}},
        OverCapacityCase{"ZeroCapacity", 0, manyLines(4, "z"), {"z0", "z1", "z2", "z3"}},
        OverCapacityCase{"FarBeyond", 3, manyLines(5000, "f"), idRange(5000, "f")}),
    [](const auto& p) { return std::string(p.param.name); });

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

// One line limit for both sides: a message whose line the loader would
// skip is refused at Enqueue, with a warning that names it; one at the
// limit is written and read back.
TEST_F(OfflineQueueTest, EnqueueRefusesWhatTheLoaderWouldSkip) {
  const WSMessage fits = response("fits");
  const size_t limit = line(fits).size() - 1;  // the line without its line feed
  const std::string over = std::to_string(line(response("too-long")).size() - 1);
  testing::LogCapture log;
  {
    auto q = OfflineQueue::NewOfflineQueueForTest(path, 10, limit);
    ASSERT_TRUE(q->Enqueue(fits));
    auto st = q->Enqueue(response("too-long"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "queue entry of " + over + " bytes is over the limit of " +
                                      std::to_string(limit) + " bytes");
    EXPECT_EQ(q->Size(), 1);
  }
  EXPECT_EQ(log.count("WARNING: Refusing queue entry (requestId=too-long): its line of " +
                      over + " bytes is longer than the " +
                      std::to_string(limit) + " bytes a restart reads back"),
            1u)
      << log.dump();
  EXPECT_EQ(readFile(), line(fits));
  auto reloaded = OfflineQueue::NewOfflineQueueForTest(path, 10, limit)->Drain();
  EXPECT_EQ(ids(reloaded), std::vector<std::string>{"fits"});
  EXPECT_EQ(log.count("Skipping malformed queue entry"), 0u) << log.dump();
}

// A queue file that exists but cannot be read (here a directory in its
// place) is moved aside under a name that says so, never written over; the
// queue starts empty and writes a new file.
TEST_F(OfflineQueueTest, UnreadableFileIsMovedAsideAndKept) {
  fs::create_directory(path);  // open succeeds, every read fails
  { std::ofstream(fs::path(path) / "evidence") << "kept"; }
  testing::LogCapture log;
  auto q = NewOfflineQueue(path, 10);
  EXPECT_TRUE(log.contains("WARNING: Failed to load offline queue from disk: read " + path)) << log.dump();
  EXPECT_EQ(q->Size(), 0);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("queue.jsonl.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u) << log.dump();
  EXPECT_TRUE(log.contains("WARNING: Offline queue file " + path + " cannot be read (read " + path))
      << log.dump();
  EXPECT_TRUE(log.contains("): moved aside to " + aside[0].string())) << log.dump();
  std::ifstream evidence(aside[0] / "evidence");
  std::string kept;
  evidence >> kept;
  EXPECT_EQ(kept, "kept");

  ASSERT_TRUE(q->Enqueue(response("after")));
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(readFile(), line(response("after")));
  EXPECT_TRUE(fs::exists(aside[0] / "evidence"));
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
  auto read = decodeMessage(drained[1].Text);
  ASSERT_TRUE(read) << read.error();
  const json::Value* body = std::get<json::Value>(*read->Payload).find("body");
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

// While writes fail, nothing is logged as queued and every message counts
// as held in memory only; the first write that succeeds ends that.
TEST_F(OfflineQueueTest, FailedWritesAreHeldInMemoryAndNotLoggedAsQueued) {
  testing::LogCapture log;
  const fs::path absent = dir / "absent";
  auto q = NewOfflineQueue((absent / "queue.jsonl").string(), 10);
  EXPECT_EQ(q->HeldInMemory(), 0);
  ASSERT_FALSE(q->Enqueue(response("r1")));
  ASSERT_FALSE(q->Enqueue(response("r2")));
  EXPECT_FALSE(log.contains("Queued message")) << log.dump();
  EXPECT_EQ(q->HeldInMemory(), 2);
  // A replay that sends nothing puts them back, still in memory only.
  auto drained = q->Drain();
  EXPECT_EQ(q->HeldInMemory(), 2);
  q->FinishReplay(0);
  EXPECT_FALSE(log.contains("Queued message")) << log.dump();
  EXPECT_EQ(q->HeldInMemory(), 2);

  fs::create_directory(absent);
  ASSERT_TRUE(q->Enqueue(response("r3")));
  EXPECT_TRUE(log.contains("Queued message (requestId=r3, type=request_response), queue size: 3"))
      << log.dump();
  EXPECT_EQ(q->HeldInMemory(), 0);
  EXPECT_EQ(q->Size(), 3);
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

// The queue holds the text a message was encoded to: one that cannot be
// encoded could never be replayed either, and would hold up every replay
// behind it, so it is refused at once.
TEST_F(OfflineQueueTest, UnencodableMessageIsRefused) {
  auto q = NewOfflineQueue(path, 10);
  ASSERT_TRUE(q->Enqueue(response("a")));
  WSMessage bad{"request_response", "nan", true, json::Value(std::nan("")), std::nullopt};
  auto st = q->Enqueue(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "failed to marshal message: json: unsupported value: NaN");
  ASSERT_TRUE(q->Enqueue(response("b")));
  EXPECT_EQ(readFile(), line(response("a")) + line(response("b")));
  EXPECT_EQ(q->Size(), 2);
}

TEST_F(OfflineQueueTest, DrainKeepsTheFileUntilTheReplayIsFinished) {
  auto q = NewOfflineQueue(path, 10);
  ASSERT_TRUE(q->Enqueue(response("a")));
  ASSERT_TRUE(q->Enqueue(response("b")));
  testing::LogCapture log;
  EXPECT_EQ(ids(q->Drain()), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(log.contains("Drained 2 messages from offline queue")) << log.dump();
  EXPECT_EQ(q->Size(), 0);
  EXPECT_EQ(readFile(), line(response("a")) + line(response("b")));
  // A crash now: the next start has both.
  EXPECT_EQ(NewOfflineQueue(path, 10)->Size(), 2);

  q->FinishReplay(2);
  EXPECT_EQ(q->Size(), 0);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_FALSE(log.contains("Queued message")) << log.dump();
}

struct ReplayCase {
  const char* name;
  std::vector<std::string> before;  // queued before the drain
  std::vector<std::string> during;  // queued while the batch is out
  size_t sent;
  std::vector<std::string> after;  // the queue afterwards, oldest first
  std::vector<std::string> putBackLogs;
};

class QueueReplay : public OfflineQueueTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(QueueReplay, UnsentGoBackAheadOfNewerMessages) {
  const auto& c = GetParam();
  auto q = NewOfflineQueue(path, 100);
  for (const auto& id : c.before) ASSERT_TRUE(q->Enqueue(response(id)));
  ASSERT_EQ(ids(q->Drain()), c.before);
  for (const auto& id : c.during) ASSERT_TRUE(q->Enqueue(response(id)));

  // Whatever happens to the process meanwhile, the file holds the batch
  // first, then the newer messages.
  std::string whileOut;
  for (const auto& id : c.before) whileOut += line(response(id));
  for (const auto& id : c.during) whileOut += line(response(id));
  EXPECT_EQ(readFile(), whileOut);

  testing::LogCapture log;
  q->FinishReplay(c.sent);
  std::vector<std::string> queuedLogs;
  for (const auto& m : log.messages())
    if (m.starts_with("Queued message")) queuedLogs.push_back(m);
  EXPECT_EQ(queuedLogs, c.putBackLogs);

  std::string expected;
  for (const auto& id : c.after) expected += line(response(id));
  EXPECT_EQ(readFile(), expected);
  EXPECT_EQ(q->Size(), static_cast<std::int64_t>(c.after.size()));
  EXPECT_EQ(ids(NewOfflineQueue(path, 100)->Drain()), c.after);
  EXPECT_EQ(ids(q->Drain()), c.after);
}

std::string putBack(const std::string& id, int size) {
  return "Queued message (requestId=" + id + ", type=request_response), queue size: " +
         std::to_string(size);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueueReplay,
    ::testing::Values(
        ReplayCase{"AllSent", {"a", "b", "c"}, {}, 3, {}, {}},
        ReplayCase{"AllSentNewerStay", {"a", "b"}, {"x"}, 2, {"x"}, {}},
        ReplayCase{"StoppedAtTheSecond", {"a", "b", "c"}, {}, 1, {"b", "c"},
                   {putBack("b", 1), putBack("c", 2)}},
        ReplayCase{"NoneSentNewerAfter", {"a", "b"}, {"x", "y"}, 0, {"a", "b", "x", "y"},
                   {putBack("a", 3), putBack("b", 4)}},
        ReplayCase{"SomeSentNewerAfter", {"a", "b", "c"}, {"x"}, 2, {"c", "x"}, {putBack("c", 2)}},
        ReplayCase{"MoreThanTheBatchCountsAsAll", {"a"}, {"x"}, 7, {"x"}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(OfflineQueueTest, DrainedMessagesCountTowardTheCapacity) {
  auto q = NewOfflineQueue(path, 3);
  ASSERT_TRUE(q->Enqueue(response("a")));
  ASSERT_TRUE(q->Enqueue(response("b")));
  ASSERT_EQ(q->Drain().size(), 2u);
  ASSERT_TRUE(q->Enqueue(response("c")));
  auto st = q->Enqueue(response("d"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "offline queue is full (3/3)");
  q->FinishReplay(1);
  EXPECT_TRUE(q->Enqueue(response("d")));
  EXPECT_EQ(ids(q->Drain()), (std::vector<std::string>{"b", "c", "d"}));
}

// A second Drain before the first batch was finished hands that batch out
// again, ahead of the rest: nothing is lost or reordered.
TEST_F(OfflineQueueTest, DrainWithAnUnfinishedBatchCountsItAsUnsent) {
  auto q = NewOfflineQueue(path, 10);
  ASSERT_TRUE(q->Enqueue(response("a")));
  ASSERT_EQ(q->Drain().size(), 1u);
  ASSERT_TRUE(q->Enqueue(response("b")));
  EXPECT_EQ(ids(q->Drain()), (std::vector<std::string>{"a", "b"}));
  q->FinishReplay(1);
  EXPECT_EQ(readFile(), line(response("b")));
  EXPECT_EQ(ids(q->Drain()), std::vector<std::string>{"b"});
}

// Answers handed in while the writer is busy go to the file together: one
// write and one sync for the lot, each still reported once synced, in the
// order handed in.
TEST_F(OfflineQueueTest, AnswersWaitingTogetherShareOneSync) {
  auto q = NewOfflineQueue(path, 1000);
  constexpr int kAnswers = 200;
  std::mutex m;
  std::condition_variable cv;
  bool allHandedIn = false;
  std::vector<std::string> reported;
  std::vector<std::string> fileAtReport;
  testing::LogCapture log;
  for (int i = 0; i < kAnswers; ++i) {
    const std::string id = "g" + std::to_string(i);
    q->EnqueueAsync(response(id), [&, id, i](Status st) {
      EXPECT_TRUE(st) << id;
      std::unique_lock lock(m);
      reported.push_back(id);
      // Reported only once synced: the file holds it by now.
      if (i % 50 == 0) fileAtReport.push_back(readFile());
      // The first report holds the writer until every answer is handed in.
      if (i == 0) cv.wait(lock, [&] { return allHandedIn; });
    });
  }
  {
    std::lock_guard lock(m);
    allHandedIn = true;
  }
  cv.notify_all();
  q->Flush();
  std::string expected;
  std::vector<std::string> all;
  for (int i = 0; i < kAnswers; ++i) {
    all.push_back("g" + std::to_string(i));
    expected += line(response(all.back()));
  }
  EXPECT_EQ(reported, all);
  EXPECT_EQ(readFile(), expected);
  for (size_t k = 0; k < fileAtReport.size(); ++k)
    EXPECT_NE(fileAtReport[k].find("\"requestId\":\"g" + std::to_string(k * 50) + "\""),
              std::string::npos)
        << k;
  EXPECT_LE(q->syncsForTest(), 2u);
  // Each answer's line, in the order handed in, with the size it was queued at.
  const auto lines = log.messages();
  size_t next = 0;
  for (const auto& l : lines) {
    if (next < all.size() &&
        l.find("Queued message (requestId=" + all[next] + ", type=request_response), queue size: " +
               std::to_string(next + 1)) != std::string::npos)
      ++next;
  }
  EXPECT_EQ(next, all.size()) << log.dump();
}

// A replay that starts while answers are still on their way to the disk
// takes them too, in order; the file then drops exactly what was delivered.
TEST_F(OfflineQueueTest, DrainTakesAnswersNotYetSynced) {
  auto q = NewOfflineQueue(path, 100);
  std::promise<void> release;
  auto released = release.get_future().share();
  q->EnqueueAsync(response("a"), [released](Status) { released.wait(); });
  q->EnqueueAsync(response("b"), {});
  q->EnqueueAsync(response("c"), {});
  EXPECT_EQ(ids(q->Drain()), (std::vector<std::string>{"a", "b", "c"}));
  q->FinishReplayAsync(2);
  release.set_value();
  q->Flush();
  EXPECT_EQ(readFile(), line(response("c")));
  auto reloaded = NewOfflineQueue(path, 100)->Drain();
  EXPECT_EQ(ids(reloaded), std::vector<std::string>{"c"});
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

// The process's threads, as the kernel lists them.
size_t threadCount() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"),
                                           fs::directory_iterator{}));
}

// Waits until the process is back to `count` threads; bounded, so a writer
// that never ends fails the test instead of hanging it. Returns the count
// last seen.
size_t awaitThreadCount(size_t count) {
  size_t now = threadCount();
  for (int i = 0; i < 6000 && now != count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = threadCount();
  }
  return now;
}

// What a done callback saw where it ran.
struct Report {
  bool ok = false;
  size_t threads = 0;
  bool onCallersThread = true;
  std::string file;
};

// The writer's thread exists only while there is disk work: none after
// construction, one that syncs and reports an answer, gone once idle, and
// started again for the next answer and for the rewrite a replay needs.
TEST_F(OfflineQueueTest, WriterThreadRunsOnlyWhileThereIsDiskWork) {
  const size_t atRest = threadCount();
  auto q = NewOfflineQueue(path, 10);
  EXPECT_EQ(threadCount(), atRest) << "a thread at rest";

  const auto caller = std::this_thread::get_id();
  auto enqueue = [&](const std::string& id) {
    std::promise<Report> reported;
    auto report = reported.get_future();
    q->EnqueueAsync(response(id), [&, caller](Status st) {
      reported.set_value(Report{st.has_value(), threadCount(),
                                std::this_thread::get_id() == caller, readFile()});
    });
    return report.get();
  };

  Report a = enqueue("a");
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(a.onCallersThread);
  EXPECT_EQ(a.threads, atRest + 1);
  EXPECT_EQ(a.file, line(response("a")));  // synced before it was reported
  EXPECT_EQ(awaitThreadCount(atRest), atRest) << "the writer did not end once idle";

  Report b = enqueue("b");
  EXPECT_TRUE(b.ok);
  EXPECT_FALSE(b.onCallersThread);
  EXPECT_EQ(b.threads, atRest + 1);
  EXPECT_EQ(b.file, line(response("a")) + line(response("b")));
  EXPECT_EQ(awaitThreadCount(atRest), atRest) << "the writer did not end once idle";

  // A replay that delivered one: the rewrite starts a writer of its own.
  ASSERT_EQ(ids(q->Drain()), (std::vector<std::string>{"a", "b"}));
  std::promise<Report> rewritten;
  auto rewrite = rewritten.get_future();
  q->FinishReplayAsync(1, [&, caller] {
    rewritten.set_value(
        Report{true, threadCount(), std::this_thread::get_id() == caller, readFile()});
  });
  Report r = rewrite.get();
  EXPECT_FALSE(r.onCallersThread);
  EXPECT_EQ(r.threads, atRest + 1);
  EXPECT_EQ(r.file, line(response("b")));
  EXPECT_EQ(awaitThreadCount(atRest), atRest) << "the writer did not end once idle";

  // Destroyed while its writer may still linger: the thread is gone when
  // the destructor returns, and the answer is in the file.
  EXPECT_TRUE(enqueue("c").ok);
  q.reset();
  EXPECT_EQ(threadCount(), atRest);
  EXPECT_EQ(readFile(), line(response("b")) + line(response("c")));
}

// With no linger the writer ends whenever it finds the queue empty, so its
// end races with the next answer handed in: every answer must still find a
// writer, be synced and be reported, in each caller's order. The callers
// spin on their reports, so the next answer comes as the writer, just done
// reporting, looks for more. One caller waiting for each report: nothing
// later could rescue an answer left with no writer. Several callers with
// bursts: they also start writers against each other.
struct RaceCase {
  int callers;
  int maxBurst;
};

class QueueWriterEnds : public OfflineQueueTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(QueueWriterEnds, AnswersHandedInAsTheWriterEndsAreWritten) {
  const int callers = GetParam().callers, maxBurst = GetParam().maxBurst;
  constexpr int kEach = 200;
  const size_t atRest = threadCount();
  auto q = OfflineQueue::NewOfflineQueueForTest(path, 10000, OfflineQueue::kMaxLineBytes,
                                                Duration::zero());
  std::atomic<int> stuck{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&q, &stuck, t, maxBurst] {
      std::mt19937 rng(static_cast<unsigned>(t));
      // Shared with the callbacks: one may still run after a stuck caller left.
      auto reported = std::make_shared<std::atomic<int>>(0);
      for (int i = 0; i < kEach;) {
        const int burst = std::min(kEach - i, std::uniform_int_distribution<int>(1, maxBurst)(rng));
        for (int k = 0; k < burst; ++k, ++i) {
          q->EnqueueAsync(response(std::to_string(t) + "-" + std::to_string(i)),
                          [reported](Status st) {
                            EXPECT_TRUE(st);
                            ++*reported;
                          });
        }
        // Bounded: an answer left with no writer is never reported.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (reported->load() < i) {
          if (std::chrono::steady_clock::now() > deadline) {
            ++stuck;
            return;
          }
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(stuck.load(), 0) << "answers left with no writer";
  q.reset();
  EXPECT_EQ(threadCount(), atRest);

  auto drained = NewOfflineQueue(path, 10000)->Drain();
  ASSERT_EQ(drained.size(), static_cast<size_t>(callers * kEach));
  std::vector<int> next(static_cast<size_t>(callers), 0);
  for (const auto& m : drained) {
    const int t = m.RequestID[0] - '0';
    EXPECT_EQ(m.RequestID, std::to_string(t) + "-" + std::to_string(next[static_cast<size_t>(t)]++));
  }
}

INSTANTIATE_TEST_SUITE_P(Callers, QueueWriterEnds,
                         ::testing::Values(RaceCase{1, 1}, RaceCase{4, 4}),
                         [](const auto& p) {
                           return Sprintf("%dCallersBurstsUpTo%d", p.param.callers,
                                          p.param.maxBurst);
                         });

struct TailCase {
  const char* name;
  std::string content;
  std::vector<std::string> loaded;
};

class QueueFileRepair : public OfflineQueueTest, public ::testing::WithParamInterface<TailCase> {};

// A file that does not mirror the queue is rewritten whole by the next
// Enqueue instead of appended to, so a new line never glues onto a torn one
// and bad lines do not warn again at every start.
TEST_P(QueueFileRepair, NextEnqueueRewritesTheFile) {
  writeFile(GetParam().content);
  auto q = OfflineQueue::NewOfflineQueueForTest(path, 100, 1000);
  ASSERT_TRUE(q->Enqueue(response("new")));
  std::string expected;
  // The lines it loaded are written back as they were read.
  for (const auto& id : GetParam().loaded) expected += line(response(id));
  expected += line(response("new"));
  EXPECT_EQ(readFile(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QueueFileRepair,
    ::testing::Values(
        // A power cut in the middle of an append.
        TailCase{"TornLastLine", line(response("a")) + R"({"type":"request_response","requ)", {"a"}},
        TailCase{"GoodLastLineWithoutLineFeed",
                 line(response("a")) + encodeMessage(response("b")).value(), {"a", "b"}},
        TailCase{"MalformedLineInTheMiddle", line(response("a")) + "junk\n" + line(response("b")),
                 {"a", "b"}},
        TailCase{"LineOverTheLimit", std::string(1500, 'x') + "\n" + line(response("a")), {"a"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(OfflineQueueTest, CleanFileIsAppendedToAsItIs) {
  writeFile(line(response("a")) + line(failure("b")));
  auto q = NewOfflineQueue(path, 10);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(q->Enqueue(response("c")));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not a rewrite
  EXPECT_EQ(readFile(), line(response("a")) + line(failure("b")) + line(response("c")));
}

// Bytes this process has handed to write(2) so far.
std::uint64_t bytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// Enqueue appends one line: its cost stays that of one message however long
// the queue is. Measured in bytes written, which does not depend on the
// machine's speed.
TEST_F(OfflineQueueTest, EnqueueWritesOneLineWhateverTheQueueLength) {
  if (bytesWritten() == 0) GTEST_SKIP() << "/proc/self/io not readable";
  auto q = NewOfflineQueue(path, 1000);
  RequestResponsePayload p;
  p.Status = 200;
  p.Body = std::string(64 * 1024, 'a');
  const size_t lineBytes = line(WSMessage{"request_response", "0000", true, p, std::nullopt}).size();
  testing::LogCapture quiet;
  std::uint64_t largest = 0;
  for (int i = 0; i < 1000; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "%04d", i);
    const auto before = bytesWritten();
    ASSERT_TRUE(q->Enqueue(WSMessage{"request_response", id, true, p, std::nullopt}));
    largest = std::max(largest, bytesWritten() - before);
  }
  // The first Enqueue creates the file through a rewrite of one message.
  EXPECT_LT(largest, lineBytes + 4096);
  EXPECT_EQ(fs::file_size(path), 1000 * lineBytes);
  EXPECT_EQ(NewOfflineQueue(path, 1000)->Size(), 1000);
}

// A stale temporary file left as a link must not redirect the rewrite: the
// link goes, its target stays as it was.
TEST_F(OfflineQueueTest, StaleTempLinkIsNotFollowed) {
  const std::string victim = (dir / "victim").string();
  { std::ofstream(victim) << "precious"; }
  fs::create_symlink(victim, path + ".tmp");
  auto q = NewOfflineQueue(path, 10);
  ASSERT_TRUE(q->Enqueue(response("a")));
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
  EXPECT_EQ(readFile(), line(response("a")));
}

// An append cut short (here by the file-size limit, which binds root too)
// leaves a torn line; the queue keeps the message in memory and the next
// write replaces the file whole.
TEST_F(OfflineQueueTest, FailedAppendIsRepairedByTheNextWrite) {
  auto q = NewOfflineQueue(path, 10);
  ASSERT_TRUE(q->Enqueue(response("a")));
  const auto size = fs::file_size(path);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = size + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = q->Enqueue(response("b"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st);
  EXPECT_EQ(q->Size(), 2);
  EXPECT_GT(fs::file_size(path), size);  // the torn start of b's line
  // A crash now loses only what never reached the disk.
  EXPECT_EQ(ids(NewOfflineQueue(path, 10)->Drain()), std::vector<std::string>{"a"});

  ASSERT_TRUE(q->Enqueue(response("c")));
  EXPECT_EQ(readFile(), line(response("a")) + line(response("b")) + line(response("c")));
}

// The child process queues numbered messages and replays them in batches,
// telling the parent over a pipe how far it got: "E<n>" once Enqueue of
// message n returned; "P<n>" just before and "F<n>" once FinishReplay
// returned, n being the first message that replay did not deliver. It is
// killed at a random moment.
[[noreturn]] void replayForever(const std::string& path, int reportFd, std::int64_t next,
                                unsigned seed) {
  int devNull = ::open("/dev/null", O_WRONLY);
  log::setOutput(devNull);
  std::mt19937 rng(seed);
  auto q = NewOfflineQueue(path, 1 << 30);
  auto report = [&](char kind, std::int64_t n) {
    std::string s = kind + std::to_string(n) + "\n";
    (void)::write(reportFd, s.data(), s.size());
  };
  RequestResponsePayload p;
  p.Status = 200;
  p.Body = std::string(300, 'b');
  auto enqueue = [&] {
    (void)q->Enqueue(WSMessage{"request_response", std::to_string(next), true, p, std::nullopt});
    report('E', next++);
  };
  for (;;) {
    auto batch = q->Drain();
    if (rng() % 2) enqueue();  // queued while the batch is out
    size_t sent = std::uniform_int_distribution<size_t>(0, batch.size())(rng);
    std::int64_t firstUnsent = sent < batch.size() ? std::stoll(batch[sent].RequestID) : -1;
    if (firstUnsent < 0) {
      // Everything drained went out: the first undelivered is the oldest
      // message queued since, or the next one to come.
      firstUnsent = q->Size() > 0 ? next - q->Size() : next;
    }
    report('P', firstUnsent);
    q->FinishReplay(sent);
    report('F', firstUnsent);
    int burst = std::uniform_int_distribution<int>(1, 8)(rng);
    for (int i = 0; i < burst; ++i) enqueue();
  }
}

TEST_F(OfflineQueueTest, KillDuringReplayLosesAndReordersNothing) {
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<int> delayMs(5, 60);
  std::int64_t delivered = 0;  // every id below this was delivered
  std::int64_t nextId = 0;
  for (int round = 0; round < 12; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      replayForever(path, fds[1], nextId, static_cast<unsigned>(round));
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string reports;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reports.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    std::int64_t lastEnqueued = -1, promised = delivered, finished = delivered;
    std::istringstream lines(reports);
    for (std::string l; std::getline(lines, l);) {
      if (l.size() < 2) continue;  // a report cut by the kill
      const std::int64_t n = std::stoll(l.substr(1));
      if (l[0] == 'E') lastEnqueued = n;
      if (l[0] == 'P') promised = n;
      if (l[0] == 'F') finished = n;
    }

    testing::LogCapture log;
    auto drained = NewOfflineQueue(path, 1 << 30)->Drain();
    // What is left is one run of consecutive ids: nothing in between lost,
    // nothing out of order. It starts where the last finished replay left
    // off, or where the one under way would have (the kill may come before
    // or after its rename), and reaches at least the last one known queued.
    for (size_t i = 1; i < drained.size(); ++i)
      ASSERT_EQ(std::stoll(drained[i].RequestID), std::stoll(drained[i - 1].RequestID) + 1)
          << "round " << round << " position " << i;
    const std::int64_t first = drained.empty() ? std::max(lastEnqueued + 1, promised)
                                               : std::stoll(drained.front().RequestID);
    EXPECT_TRUE(first == finished || first == promised)
        << "round " << round << ": file starts at " << first << ", finished " << finished
        << ", promised " << promised;
    if (!drained.empty()) {
      EXPECT_GE(std::stoll(drained.back().RequestID), lastEnqueued) << "round " << round;
    }
    EXPECT_LE(log.count("WARNING"), 1u) << log.dump();  // at most one torn line
    delivered = first;
    const std::int64_t afterFile = drained.empty() ? 0 : std::stoll(drained.back().RequestID) + 1;
    nextId = std::max({nextId, lastEnqueued + 1, afterFile});
  }
  EXPECT_GT(nextId, 0);
}

}  // namespace
}  // namespace tolvane
