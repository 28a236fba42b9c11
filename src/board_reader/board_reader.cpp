#include "board_reader/board_reader.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "board_reader/device_reader.hpp"
#include "board_reader/log.hpp"
#include "connection/udp_link.hpp"

namespace kestrova_srv::board_reader {

namespace asio = boost::asio;
using kestrova_srv::connection::os_error_debug;
using logging::Level;

namespace {

std::string sender_debug(const runtime::Sender<Bytes>& sender) {
  return fmt::format("Sender {{ queued: {}, receivers_gone: {} }}", sender.stats().depth, sender.receivers_gone());
}

std::string keep_alive_debug(const KeepAliveWatch& keep_alive) {
  return fmt::format("KeepAliveWatch {{ alive: {} }}", !keep_alive.expired());
}

// Errors that an ICMP message from the network left on the connected socket: a
// datagram sent earlier found no listener or no route (a command sent before the
// board listens, a board that was off for a moment). They say nothing about the
// datagrams to come, so the reader keeps receiving.
bool is_transient(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
         ec == asio::error::network_unreachable;
}

// One WARN line per run of transient errors, not one per ICMP message.
class TransientErrors {
 public:
  void note(const boost::system::error_code& ec, const logging::Span& span) {
    if (in_burst_) return;
    in_burst_ = true;
    logging::emit(Level::Warn, kLogTarget, span,
                  "Error receiving data from the socket; continuing. Error: " + os_error_debug(ec));
  }
  void clear() { in_burst_ = false; }

 private:
  bool in_burst_ = false;
};

// Datagrams taken per receive call. Their stream bytes leave as one chunk (the
// packager sees a byte stream either way): one system call, one allocation and
// one channel send per call instead of per datagram is what lets the reader keep
// up at a high datagram rate.
constexpr unsigned kBatch = 64;
// Receive calls in a row before the reader gives way to the other tasks, and to
// a cancellation.
constexpr int kCallsBeforeYield = 16;

// Room for kBatch datagrams of the largest size, reused by one reader for every
// call; only the bytes that datagrams fill are ever touched.
class DatagramSlots {
 public:
  DatagramSlots() : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(kBatch * kUdpBufferSize)) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov_[i] = {storage_.get() + std::size_t{i} * kUdpBufferSize, kUdpBufferSize};
      messages_[i] = {};
      messages_[i].msg_hdr.msg_iov = &iov_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // Takes the datagrams queued on `fd` without waiting: how many, or -1 with errno.
  int receive(int fd) { return ::recvmmsg(fd, messages_.data(), kBatch, MSG_DONTWAIT, nullptr); }

  std::span<const std::uint8_t> datagram(unsigned i) const {
    return {storage_.get() + std::size_t{i} * kUdpBufferSize, messages_[i].msg_len};
  }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::array<iovec, kBatch> iov_{};
  std::array<mmsghdr, kBatch> messages_{};
};

enum class Step : std::uint8_t { Drained, GoOn, End };

// The reader's side of one link: what it receives, where it sends, what it says.
class UdpReceiver {
 public:
  UdpReceiver(int fd, runtime::Sender<Bytes> tx, KeepAliveWatch keep_alive, const logging::Span& span)
      : fd_(fd), tx_(std::move(tx)), keep_alive_(std::move(keep_alive)), span_(span) {}

  // One receive call and what it brought about; the stream bytes it took are
  // added to `taken`. Runs on the socket's strand, so no other operation on the
  // socket runs meanwhile.
  Step receive_once(std::size_t& taken) {
    const int count = slots_.receive(fd_);
    if (count < 0) return failed(errno);
    transient_.clear();
    return forward(static_cast<unsigned>(count), taken);
  }

  // A failed wait for data: go on (a transient error) or end.
  Step wait_failed(const boost::system::error_code& ec) {
    if (is_transient(ec)) {
      transient_.note(ec, span_);
      return Step::GoOn;
    }
    logging::emit(Level::Error, kLogTarget, span_,
                  "Error receiving data from the socket; aborting. Error: " + os_error_debug(ec));
    return Step::End;
  }

 private:
  Step failed(int error) {
    if (error == EAGAIN || error == EWOULDBLOCK) return Step::Drained;
    if (error == EINTR) return Step::GoOn;
    return wait_failed(boost::system::error_code(error, boost::system::system_category()));
  }

  // The stream bytes of `count` datagrams go out as one chunk; a datagram that
  // ends the reader still lets the ones before it through.
  Step forward(unsigned count, std::size_t& taken) {
    Bytes chunk;
    std::size_t total = 0;
    for (unsigned i = 0; i < count; ++i) total += slots_.datagram(i).size();
    chunk.reserve(total);
    std::string_view failure;
    for (unsigned i = 0; i < count && failure.empty(); ++i) {
      const auto datagram = slots_.datagram(i);
      if (datagram.empty())
        failure = "Error receiving data from the socket; aborting...";
      else if (datagram.size() <= kUdpHeaderSize)
        failure = "Return package is malformed, check IP address and/or firmware.";
      else
        chunk.insert(chunk.end(), datagram.begin() + kUdpHeaderSize, datagram.end());
    }
    taken += chunk.size();
    if (!chunk.empty() && !tx_.send(std::move(chunk))) {
      logging::emit(Level::Debug, kLogTarget, span_, "Output channel dropped; aborting...");
      return Step::End;
    }
    if (!failure.empty()) {
      logging::emit(Level::Error, kLogTarget, span_, failure);
      return Step::End;
    }
    if (keep_alive_.expired()) {
      logging::emit(Level::Debug, kLogTarget, span_, "Received disconnect request; aborting...");
      return Step::End;
    }
    return Step::GoOn;
  }

  int fd_;
  runtime::Sender<Bytes> tx_;
  KeepAliveWatch keep_alive_;
  const logging::Span& span_;
  TransientErrors transient_;
  DatagramSlots slots_;
};

asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Takes the queued datagrams with non-blocking receive calls until none is
// left: the stream bytes taken, or none when the reader ends.
asio::awaitable<std::optional<std::size_t>> drain(UdpReceiver& receiver) {
  std::size_t taken = 0;
  for (int calls = 1;; ++calls) {
    const Step step = receiver.receive_once(taken);
    if (step == Step::End) co_return std::nullopt;
    if (step == Step::Drained) co_return taken;
    if (calls % kCallsBeforeYield != 0) continue;
    // A long burst gives way to the other tasks, and to a cancellation.
    if (co_await cancelled()) co_return std::nullopt;
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// Runs on the socket's strand, like every other operation on the socket: waits
// until datagrams are queued, then drains them. While they trickle in, it
// pauses between drains (see kUdpGatherPause); each drain runs until none is
// left, so a datagram that came during a pause is taken by the drain after it
// and never waits for a later one to make the socket readable again.
//
// The pause sleeps the thread: a thread waiting in the context's reactor, as
// on a timer, would be woken by every datagram that arrives, which is what the
// pause is there to avoid. The board-link context (link_context.hpp) has a
// thread of its own for this; the link's other work there waits at most one pause.
asio::awaitable<void> udp_loop(Connection connection, runtime::Sender<Bytes> tx, KeepAliveWatch keep_alive,
                               logging::Span span, std::chrono::steady_clock::duration gather_pause) {
  // A cancellation ends the loop through its wait's error, never by a throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  const kestrova_srv::connection::UdpSocket socket = *connection.udp();
  UdpReceiver receiver(socket->native_handle(), std::move(tx), std::move(keep_alive), span);
  for (;;) {
    if (co_await cancelled()) co_return;
    auto [ec] = co_await socket->async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;  // cancelled: the link was dropped
    if (ec && receiver.wait_failed(ec) == Step::End) co_return;
    for (;;) {
      const std::optional<std::size_t> taken = co_await drain(receiver);
      if (!taken) co_return;
      if (*taken == 0 || *taken >= kUdpTrickleBytes || gather_pause <= std::chrono::steady_clock::duration::zero())
        break;
      std::this_thread::sleep_for(gather_pause);
      if (co_await cancelled()) co_return;
    }
  }
}

}  // namespace

asio::awaitable<bool> ReaderHandle::wait_for_end(std::chrono::steady_clock::duration limit) const {
  if (!task_.done()) co_return co_await task_.join_for(limit);
  if (thread_.finished()) co_return true;
  auto outcome = co_await thread_.async_wait_for(limit, asio::use_awaitable);
  co_return !outcome.ok() && outcome.error() == runtime::RecvError::Closed;
}

ReaderHandle run_reader_impl(Connection connection, runtime::Sender<Bytes> from_board_tx, KeepAliveWatch keep_alive,
                             runtime::ThreadRegistry& threads, const logging::Span& parent,
                             std::chrono::steady_clock::duration udp_gather_pause) {
  logging::Span span = parent.child(kLogTarget, "run_reader_impl",
                                    {{"connection", connection.debug()},
                                     {"from_board_tx", sender_debug(from_board_tx)},
                                     {"keep_alive", keep_alive_debug(keep_alive)}});
  logging::emit(Level::Debug, kLogTarget, span, "Running connection reader");
  if (const auto* socket = connection.udp()) {
    auto strand = (*socket)->get_executor();
    return ReaderHandle(runtime::spawn_task_on_strand(
        strand,
        udp_loop(std::move(connection), std::move(from_board_tx), std::move(keep_alive), span, udp_gather_pause),
        "connection reader"));
  }
  auto body = [connection = std::move(connection), tx = std::move(from_board_tx),
               keep_alive = std::move(keep_alive)]() mutable {
    run_device_reader(std::move(connection), std::move(tx), std::move(keep_alive));
  };
  return ReaderHandle(threads.spawn("board reader", std::move(body)));
}

}  // namespace kestrova_srv::board_reader
