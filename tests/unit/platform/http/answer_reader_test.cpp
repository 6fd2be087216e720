#include "platform/http/answer_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tolvane::http::wire {
namespace {

using State = AnswerReader::State;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

size_t feed(AnswerReader& r, std::string_view bytes) { return r.feed(bytes.data(), bytes.size()); }

// Reads body[at, ...) into the rooms the reader gives, at most `piece` bytes
// a time, as the engine's reads would; gives where it stopped.
size_t readIntoRooms(AnswerReader& r, const std::string& body, size_t at, size_t piece) {
  for (;;) {
    std::span<char> room = r.bodyRoom(1);
    if (room.empty()) return at;
    EXPECT_LE(room.size(), body.size() - at) << "room past the body's end";
    const size_t n = std::min({room.size(), piece, body.size() - at});
    std::memcpy(room.data(), body.data() + at, n);
    r.bodyRoomFilled(n);
    at += n;
  }
}

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";

// Bytes read into the room make the same answer as bytes fed; the last byte
// of the body always comes through feed(), so that what follows the answer
// in the same read is seen.
TEST(BodyRoomTest, BytesReadIntoTheRoomMakeTheBodyAsFedBytesDo) {
  const std::string body = pattern(100000);
  for (size_t piece : {size_t{1}, size_t{4096}, size_t{70000}, body.size()}) {
    AnswerReader r;
    r.start(false, 0);
    ASSERT_EQ(feed(r, kHead + body.substr(0, 1000)), kHead.size() + 1000);
    const size_t at = readIntoRooms(r, body, 1000, piece);
    EXPECT_EQ(at, body.size() - 1) << "piece " << piece;
    EXPECT_EQ(r.state(), State::Body);
    const std::string rest = body.substr(at) + "HTTP/1.1 200 OK\r\n";
    EXPECT_EQ(feed(r, rest), 1u) << "bytes after the answer were taken";
    EXPECT_EQ(r.state(), State::Done);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.bytesTaken(), kHead.size() + body.size());
  }
}

// A read that failed, or a hop given up, hands the room back untouched.
TEST(BodyRoomTest, RoomFilledWithNothingLeavesTheBodyAsItWas) {
  const std::string body = pattern(100000);
  AnswerReader r;
  r.start(false, 0);
  feed(r, kHead + body.substr(0, 500));
  const size_t capacity = r.body.capacity();
  std::span<char> room = r.bodyRoom(1);
  ASSERT_FALSE(room.empty());
  EXPECT_EQ(r.body.capacity(), capacity) << "the room took memory of its own";
  std::memset(room.data(), '#', room.size());
  r.bodyRoomFilled(0);
  EXPECT_EQ(r.body, body.substr(0, 500));
  r.bodyRoomFilled(0);  // a second time changes nothing
  EXPECT_EQ(r.body, body.substr(0, 500));
  feed(r, body.substr(500));
  EXPECT_EQ(r.state(), State::Done);
  EXPECT_EQ(r.body, body);
}

// The room stays within the body limit: what is over it comes through
// feed(), which refuses it.
TEST(BodyRoomTest, RoomEndsAtTheBodyLimit) {
  const std::string body = pattern(100000);
  AnswerReader r;
  r.start(false, 60000);
  feed(r, kHead + body.substr(0, 1000));
  const size_t at = readIntoRooms(r, body, 1000, 8192);
  EXPECT_EQ(at, 60000u);
  EXPECT_EQ(r.state(), State::Body);
  feed(r, body.substr(at, 1));
  EXPECT_EQ(r.state(), State::Failed);
  EXPECT_TRUE(r.bodyTooLarge());
}

struct NoRoomCase {
  const char* name;
  std::string answer;  // fed before the room is asked for
  bool head = false;
  size_t minBytes = 1;
};

class NoRoomTest : public ::testing::TestWithParam<NoRoomCase> {};

TEST_P(NoRoomTest, ReaderGivesNoRoom) {
  AnswerReader r;
  r.start(GetParam().head, 0);
  feed(r, GetParam().answer);
  EXPECT_TRUE(r.bodyRoom(GetParam().minBytes).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, NoRoomTest,
    ::testing::Values(
        NoRoomCase{"HeadersNotEnded", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n"},
        NoRoomCase{"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\nab"},
        NoRoomCase{"UntilClose", "HTTP/1.1 200 OK\r\n\r\nabc"},
        NoRoomCase{"AnswerToHead", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", true},
        NoRoomCase{"OneByteToCome", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab"},
        NoRoomCase{"LessThanAskedForToCome", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false,
                   100},
        NoRoomCase{"AnswerDone", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
        NoRoomCase{"AnswerFailed", "garbage\r\n\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// A Content-Length beyond what the reader reserves up front gives room
// only within what it reserved: the server's word takes no memory.
TEST(BodyRoomTest, HugeContentLengthGivesOnlyTheReservedRoom) {
  AnswerReader r;
  r.start(false, 0);
  feed(r, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\nab");
  const size_t capacity = r.body.capacity();
  std::span<char> room = r.bodyRoom(1);
  EXPECT_LE(room.size(), capacity - 2);
  EXPECT_EQ(r.body.capacity(), capacity);
  r.bodyRoomFilled(0);
  EXPECT_EQ(r.body, "ab");
}

}  // namespace
}  // namespace tolvane::http::wire
