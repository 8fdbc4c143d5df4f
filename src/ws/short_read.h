// Socket reads that take a short read as the end of what the socket holds.
//
// Why: Boost.Asio's epoll reactor tries every read at once (without waiting for readiness) unless the
// previous read on the descriptor was "exhausted", and a stream read counts as exhausted only when it
// returned nothing. So after every successful read the next one is a recvmsg that fails with EAGAIN
// before the read waits for the next edge: half of a chat connection's recvmsg calls failed.
//
// A stream read that returned fewer bytes than its buffers hold had drained the socket's receive
// queue at that moment (TCP copies all it holds, its backlog included). Data arriving later raises a
// new edge-triggered event, and the reactor sets "try at once" again for every read event it handles,
// under the same descriptor mutex that the read itself runs under: an event fetched before the read
// but handled after it only costs one more attempt, and one fetched after the read's recvmsg waits for
// that mutex. So marking a short read exhausted cannot lose a wake-up, and the next read goes straight
// to waiting. Measured in `chat embedded 1000 8`: socket reads per counted message 4.0 -> 2.0, none
// failing with EAGAIN, about 2 % less server CPU per message.
//
// How: `ShortReadDrains<B>` is a buffer sequence that forwards to `B`; the reactor's receive operation
// has a partial template override for it that reports a short read as exhausted. This reaches into
// asio's internals, so it is tied to the Boost version it was checked against: another version stops
// the build here, and KIV_STOCK_ASIO_READS builds the stock behaviour (a plain forwarding sequence).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/version.hpp>

#if !defined(KIV_STOCK_ASIO_READS)
#if BOOST_VERSION != 108100
#error "ws/short_read.h overrides Boost.Asio 1.81's reactive_socket_recv_op_base: check it against this Boost (and update the version) or build with -DKIV_STOCK_ASIO_READS"
#endif
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#endif

namespace kiv::ws {

template <class Buffers>
struct ShortReadDrains {
  Buffers inner;
  auto begin() const { return boost::asio::buffer_sequence_begin(inner); }
  auto end() const { return boost::asio::buffer_sequence_end(inner); }
};

template <class Buffers>
ShortReadDrains<Buffers> DrainingRead(const Buffers& b) {
  return {b};
}

}  // namespace kiv::ws

#if !defined(KIV_STOCK_ASIO_READS) && !defined(BOOST_ASIO_HAS_IOCP)
namespace boost::asio::detail {

// The stock operation's body (reactive_socket_recv_op.hpp), on the inner sequence, with one change:
// a stream read shorter than its buffers is done_and_exhausted.
template <class Buffers>
class reactive_socket_recv_op_base<kiv::ws::ShortReadDrains<Buffers>> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const kiv::ws::ShortReadDrains<Buffers>& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffers_(buffers.inner),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    using bufs_type = buffer_sequence_adapter<boost::asio::mutable_buffer, Buffers>;
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    size_t room;
    bool done;
    if (bufs_type::is_single_buffer) {
      boost::asio::mutable_buffer b = bufs_type::first(o->buffers_);
      room = b.size();
      done = socket_ops::non_blocking_recv1(o->socket_, b.data(), b.size(), o->flags_, stream, o->ec_,
                                            o->bytes_transferred_);
    } else {
      bufs_type bufs(o->buffers_);
      room = bufs.total_size();
      done = socket_ops::non_blocking_recv(o->socket_, bufs.buffers(), bufs.count(), o->flags_, stream, o->ec_,
                                           o->bytes_transferred_);
    }
    status result = done ? reactor_op::done : reactor_op::not_done;
    if (done && stream && (o->bytes_transferred_ == 0 || (!o->ec_ && o->bytes_transferred_ < room)))
      result = done_and_exhausted;
    BOOST_ASIO_HANDLER_REACTOR_OPERATION((*o, "non_blocking_recv", o->ec_, o->bytes_transferred_));
    return result;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  Buffers buffers_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif
