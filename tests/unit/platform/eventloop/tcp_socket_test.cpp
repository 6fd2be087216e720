#include "platform/eventloop/tcp_socket.h"

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tolvane::loop {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;
using namespace std::chrono_literals;

struct ReadResult {
  error_code ec;
  std::string bytes;
};

// A connected pair on 127.0.0.1: the socket under test, on its own context,
// and a plain blocking peer.
class TcpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(peerIo, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    socket.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }

  // Starts a read with room for `room` bytes. The peer's action, if any,
  // runs once the read waits. Then runs the context until the read
  // completes or `limit` passes; nullopt when it did not complete.
  std::optional<ReadResult> read(std::size_t room, std::function<void()> meanwhile = nullptr,
                                 std::chrono::milliseconds limit = 2000ms) {
    auto buf = std::make_shared<std::string>(room, '\0');
    std::optional<ReadResult> got;
    socket.async_read_some(net::buffer(*buf), [&got, buf](error_code ec, std::size_t n) {
      got = ReadResult{ec, buf->substr(0, n)};
    });
    io.restart();
    // Whatever the socket already holds is taken by now; what the peer does
    // next arrives while the read waits.
    io.poll();
    if (meanwhile && !got) meanwhile();
    if (!got) io.run_for(limit);
    return got;
  }

  void send(const std::string& bytes) { net::write(peer, net::buffer(bytes)); }

  net::io_context io;
  net::io_context peerIo;
  TcpSocket socket{io};
  tcp::socket peer{peerIo};
};

TEST_F(TcpSocketTest, ReadsWhatIsWaiting) {
  send("hello");
  auto got = read(64);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ec) << got->ec.message();
  EXPECT_EQ(got->bytes, "hello");
}

// After a read that came up short, the next read waits without trying the
// socket first. What the peer sends next must still reach it, whether it
// arrives before that read starts or while it waits.
TEST_F(TcpSocketTest, BytesAfterAShortReadAreNotMissed) {
  send("ab");
  auto first = read(64);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "ab");

  send("cd");
  std::this_thread::sleep_for(20ms);
  auto second = read(64);
  ASSERT_TRUE(second) << "bytes that came between two reads were never read";
  EXPECT_EQ(second->bytes, "cd");

  auto third = read(64, [this] { send("ef"); });
  ASSERT_TRUE(third) << "bytes that came while the read waited were never read";
  EXPECT_EQ(third->bytes, "ef");
}

TEST_F(TcpSocketTest, EndOfStreamAfterAShortReadIsReported) {
  send("ab");
  ASSERT_TRUE(read(64));
  auto end = read(64, [this] { peer.close(); });
  ASSERT_TRUE(end) << "the peer's close was never seen";
  EXPECT_EQ(end->ec, net::error::eof);
}

// A read that filled its buffer proves nothing: the rest is read at once.
TEST_F(TcpSocketTest, AFullReadLeavesTheRestToTheNext) {
  send("0123456789");
  auto first = read(4);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "0123");
  std::string rest;
  while (rest.size() < 6) {
    auto more = read(4);
    ASSERT_TRUE(more);
    ASSERT_FALSE(more->ec) << more->ec.message();
    rest += more->bytes;
  }
  EXPECT_EQ(rest, "456789");
}

TEST_F(TcpSocketTest, NothingToReadIntoCompletesAtOnce) {
  auto got = read(0, nullptr, 200ms);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ec) << got->ec.message();
  EXPECT_EQ(got->bytes, "");
}

TEST_F(TcpSocketTest, ClosingTheSocketEndsAWaitingRead) {
  auto got = read(64, [this] { socket.close(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ec, net::error::operation_aborted);
}

TEST_F(TcpSocketTest, AClosedSocketFailsTheReadWithoutRunningItInline) {
  socket.close();
  bool called = false;
  static char buf[8];
  socket.async_read_some(net::buffer(buf),
                         [&called](error_code ec, std::size_t) {
                           called = true;
                           EXPECT_EQ(ec, net::error::bad_descriptor);
                         });
  EXPECT_FALSE(called);
  io.run_for(1s);
  EXPECT_TRUE(called);
}

// A read still waiting when its context goes away is let go: its handler
// is destroyed, not called.
TEST(TcpSocketLifetime, AWaitingReadIsReleasedWithItsContext) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  bool called = false;
  net::io_context peerIo;
  tcp::acceptor acceptor(peerIo, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket peer(peerIo);
  {
    auto io = std::make_unique<net::io_context>();
    auto socket = std::make_unique<TcpSocket>(*io);
    socket->connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    static char buf[16];
    socket->async_read_some(net::buffer(buf),
                            [&called, token = std::move(token)](error_code, std::size_t) {
                              called = true;
                            });
    io->poll();
    EXPECT_FALSE(watch.expired());
    socket.reset();
    io.reset();
  }
  EXPECT_FALSE(called);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tolvane::loop
