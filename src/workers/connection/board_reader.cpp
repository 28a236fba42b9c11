#include "workers/connection/board_reader.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "workers/connection/device_reader.hpp"
#include "workers/connection/log.hpp"
#include "workers/connection/udp_link.hpp"

namespace kestrova_srv::workers::connection {

namespace asio = boost::asio;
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

// What one receive brought about: go on receiving, or end the reader.
bool handle_datagram(const boost::system::error_code& ec, std::span<const std::uint8_t> datagram,
                     const runtime::Sender<Bytes>& tx, TransientErrors& transient, const logging::Span& span) {
  if (ec == asio::error::would_block) return true;
  if (is_transient(ec)) {
    transient.note(ec, span);
    return true;
  }
  transient.clear();
  if (ec) {
    logging::emit(Level::Error, kLogTarget, span,
                  "Error receiving data from the socket; aborting. Error: " + os_error_debug(ec));
    return false;
  }
  if (datagram.empty()) {
    logging::emit(Level::Error, kLogTarget, span, "Error receiving data from the socket; aborting...");
    return false;
  }
  if (datagram.size() <= kUdpHeaderSize) {
    logging::emit(Level::Error, kLogTarget, span, "Return package is malformed, check IP address and/or firmware.");
    return false;
  }
  if (!tx.send(Bytes(datagram.begin() + kUdpHeaderSize, datagram.end()))) {
    logging::emit(Level::Debug, kLogTarget, span, "Output channel dropped; aborting...");
    return false;
  }
  return true;
}

// What one receive brought about: go on receiving, or end the reader. The
// keep-alive is tested after every datagram that did not end the reader.
bool handle_and_test(const boost::system::error_code& ec, std::span<const std::uint8_t> datagram,
                     const runtime::Sender<Bytes>& tx, TransientErrors& transient, const KeepAliveWatch& keep_alive,
                     const logging::Span& span) {
  if (!handle_datagram(ec, datagram, tx, transient, span)) return false;
  if (keep_alive.expired()) {
    logging::emit(Level::Debug, kLogTarget, span, "Received disconnect request; aborting...");
    return false;
  }
  return true;
}

// Datagrams already queued in the socket are taken with plain non-blocking
// receives, up to this many in a row, before the next asynchronous receive: at
// a high datagram rate, a round trip through the scheduler for each one is what
// the reader cannot afford.
constexpr int kBurst = 64;

enum class Burst : std::uint8_t { Drained, GoOn, End };

// Runs on the socket's strand, so no other operation on the socket runs meanwhile.
Burst receive_queued(int fd, Bytes& buffer, const runtime::Sender<Bytes>& tx, TransientErrors& transient,
                     const KeepAliveWatch& keep_alive, const logging::Span& span) {
  for (int i = 0; i < kBurst; ++i) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    boost::system::error_code ec;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Burst::Drained;
      if (errno == EINTR) continue;
      ec.assign(errno, boost::system::system_category());
    }
    const std::size_t size = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (!handle_and_test(ec, std::span(buffer.data(), size), tx, transient, keep_alive, span)) return Burst::End;
  }
  return Burst::GoOn;
}

// Runs on the socket's strand, like every other operation on the socket.
asio::awaitable<void> udp_loop(Connection connection, runtime::Sender<Bytes> tx, KeepAliveWatch keep_alive,
                               logging::Span span) {
  // A cancellation ends the loop through its receive's error, never by a throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  const kestrova_srv::connection::UdpSocket socket = *connection.udp();
  Bytes buffer(kUdpBufferSize);
  TransientErrors transient;
  for (;;) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    auto [ec, size] = co_await socket->async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;  // cancelled: the link was dropped
    if (!handle_and_test(ec, std::span(buffer.data(), size), tx, transient, keep_alive, span)) co_return;
    if (ec) continue;  // would-block: nothing is queued
    while (true) {
      const Burst burst = receive_queued(socket->native_handle(), buffer, tx, transient, keep_alive, span);
      if (burst == Burst::End) co_return;
      if (burst == Burst::Drained) break;
      // A long burst gives way to the other tasks, and to a cancellation.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      const auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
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
                             runtime::ThreadRegistry& threads, const logging::Span& parent) {
  logging::Span span = parent.child(kLogTarget, "run_reader_impl",
                                    {{"connection", connection.debug()},
                                     {"from_board_tx", sender_debug(from_board_tx)},
                                     {"keep_alive", keep_alive_debug(keep_alive)}});
  logging::emit(Level::Debug, kLogTarget, span, "Running connection reader");
  if (const auto* socket = connection.udp()) {
    auto strand = (*socket)->get_executor();
    return ReaderHandle(runtime::spawn_task_on_strand(
        strand, udp_loop(std::move(connection), std::move(from_board_tx), std::move(keep_alive), span),
        "connection reader"));
  }
  auto body = [connection = std::move(connection), tx = std::move(from_board_tx),
               keep_alive = std::move(keep_alive)]() mutable {
    run_device_reader(std::move(connection), std::move(tx), std::move(keep_alive));
  };
  return ReaderHandle(threads.spawn("board reader", std::move(body)));
}

}  // namespace kestrova_srv::workers::connection
