#pragma once
// The loop's TCP socket: Asio's stream socket, with a read that leaves out
// a system call Asio makes on nearly every read of a request-and-answer
// connection. Include from .cpp files only.
//
// Asio starts every read with an attempt to read at once, and waits for the
// socket only when that finds nothing. On a connection that carries one
// message at a time, the read that follows a message almost always finds
// nothing: a recv(2) that fails with EAGAIN, once per message. This read
// remembers instead that the socket was drained: when a read takes fewer
// bytes than it had room for, the next read on the socket waits at once.
// Asio's own reads forget a drained socket only at end of stream.
//
// Bytes are not missed that way: the socket is registered edge-triggered,
// and the loop notes every edge it sees, so bytes that arrive after the
// short read make the next read try at once again, whether they come before
// that read starts or while it waits. What a short read cannot tell is the
// peer's close when it came in together with the last bytes: the loop
// reported the two as one, and will not report the close again. A caller
// that must see such a close soon reads on once itself (read_some, without
// waiting) before it starts the next read.
//
// Written against the epoll reactor of Boost 1.81, the version the build
// requires. Unlike the socket's own read, it takes no per-operation
// cancellation: close the socket, or cancel() it, to end a pending read.

#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/buffer_sequence_adapter.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/version.hpp>
#include <memory>

static_assert(BOOST_VERSION / 100 == 1081,
              "tcp_socket.h reaches into the reactor of Boost 1.81: check it against this version");

namespace tolvane::loop {

namespace drained_read {

namespace ad = boost::asio::detail;

template <class Buffers, class Handler, class IoExecutor>
class Op : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(Op);

  Op(int socket, ad::socket_ops::state_type state, const Buffers& buffers, Handler& handler,
     const IoExecutor& ioExecutor)
      : ad::reactor_op(boost::system::error_code(), &Op::perform, &Op::complete),
        socket_(socket),
        state_(state),
        buffers_(buffers),
        handler_(std::move(handler)),
        work_(handler_, ioExecutor) {}

  static status perform(ad::reactor_op* base) {
    Op* o = static_cast<Op*>(base);
    using Adapter = ad::buffer_sequence_adapter<boost::asio::mutable_buffer, Buffers>;
    Adapter buffers(o->buffers_);
    const bool isStream = (o->state_ & ad::socket_ops::stream_oriented) != 0;
    if (!ad::socket_ops::non_blocking_recv(o->socket_, buffers.buffers(), buffers.count(), 0,
                                           isStream, o->ec_, o->bytes_transferred_))
      return not_done;
    // A read that did not fill the buffers emptied the socket; so did an
    // error or the end of the stream.
    if (o->ec_ || o->bytes_transferred_ < buffers.total_size()) return done_and_exhausted;
    return done;
  }

  static void complete(void* owner, ad::operation* base, const boost::system::error_code&,
                       std::size_t) {
    Op* o = static_cast<Op*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> work(std::move(o->work_));
    // The handler leaves the operation's memory before it is freed, and
    // runs after: it may well start the next read in that memory.
    ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                          o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  int socket_;
  ad::socket_ops::state_type state_;
  Buffers buffers_;
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

}  // namespace drained_read

class TcpSocket
    : public boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                              boost::asio::io_context::executor_type> {
  using Base = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                boost::asio::io_context::executor_type>;

 public:
  explicit TcpSocket(boost::asio::io_context& io)
      : Base(io), reactor_(boost::asio::use_service<boost::asio::detail::reactor>(io)) {}

  // As the socket's own async_read_some, and as that completes: never
  // before this returns, on the socket's executor or the handler's own.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) { this->startRead(b, handler); }, token,
        buffers);
  }

 private:
  template <class MutableBuffers, class Handler>
  void startRead(const MutableBuffers& buffers, Handler& handler) {
    namespace ad = boost::asio::detail;
    using Op = drained_read::Op<MutableBuffers, Handler, executor_type>;
    auto& impl = impl_.get_implementation();
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(impl.socket_, impl.state_, buffers, handler, get_executor());
    // As Asio's own read: nothing to read into completes at once; the
    // first read puts the socket in non-blocking mode, or fails.
    const bool nothing = (impl.state_ & ad::socket_ops::stream_oriented) &&
                         ad::buffer_sequence_adapter<boost::asio::mutable_buffer,
                                                     MutableBuffers>::all_empty(buffers);
    if (!nothing && ((impl.state_ & ad::socket_ops::non_blocking) ||
                     ad::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true,
                                                               p.p->ec_))) {
      reactor_.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation,
                       true);
    } else {
      reactor_.post_immediate_completion(p.p, continuation);
    }
    p.v = p.p = nullptr;
  }

  // Looked up once: the lookup takes the context's lock.
  boost::asio::detail::reactor& reactor_;
};

}  // namespace tolvane::loop
