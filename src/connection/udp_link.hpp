// The UDP socket of a board link and how its addresses and errors are written.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>

#include "common/result.hpp"

namespace kestrova_srv::connection {

// What the socket asks the kernel to buffer (which the kernel counts twice, as
// 32 MiB), so that a moment in which the reader gets no CPU does not drop the
// board's datagrams. Only a process allowed to (CAP_NET_ADMIN) gets it beyond
// net.core.rmem_max.
inline constexpr int kReceiveBufferRequest = 16 << 20;

// How long a command waits for room in the socket's send buffer.
inline constexpr std::chrono::seconds kSendRoomLimit{1};

// A datagram socket bound to the receiver address and connected to the board.
//
// No io_context watches it: a datagram that arrives wakes the link's reader
// (board_reader/), never a thread of a server's runtime. Commands are plain
// sends from whichever thread makes them, beside the reader's receives; the
// kernel orders the two. It is close-on-exec, and a forked child gets it
// closed (its number then names /dev/null): a child never holds the board's
// port, so the parent can bind it again while the child lives.
class UdpLinkSocket {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  // A new socket of the receiver's family with the large receive buffer,
  // bound to `receiver`. No address reuse: a port that another socket holds,
  // the open link's included, cannot be bound.
  static common::Result<std::shared_ptr<UdpLinkSocket>, boost::system::error_code> bind(const Endpoint& receiver);

  // The socket `held` is, under a descriptor of its own: bound where it is,
  // with what is queued on it. Closing `held` then leaves the port bound, so a
  // new link at the same receiver address takes it over without a moment in
  // which the board's datagrams find it closed.
  static common::Result<std::shared_ptr<UdpLinkSocket>, boost::system::error_code> take_over(const UdpLinkSocket& held);

  ~UdpLinkSocket();
  UdpLinkSocket(const UdpLinkSocket&) = delete;
  UdpLinkSocket& operator=(const UdpLinkSocket&) = delete;

  // Sends and receives go to and come from `board` only.
  boost::system::error_code connect(const Endpoint& board);

  // One datagram without waiting; would_block when the send buffer is full.
  common::Result<std::size_t, boost::system::error_code> try_send(std::span<const std::uint8_t> data) const;
  // One datagram, waiting at most `limit` for room: for a blocking thread.
  common::Result<std::size_t, boost::system::error_code> send(std::span<const std::uint8_t> data,
                                                              std::chrono::milliseconds limit) const;

  // Lets go of the port at once, whoever still holds a copy: later sends fail.
  // Only once nobody receives on it any more (its reader has ended).
  void close();

  // The descriptor, for the link's reader.
  int native_handle() const { return fd_; }

  Endpoint local_endpoint(boost::system::error_code& ec) const;
  Endpoint remote_endpoint(boost::system::error_code& ec) const;
  // Empty when it cannot be read (a closed socket).
  Endpoint local_endpoint() const;

  // The receive buffer the kernel granted, in bytes as the kernel counts them
  // (0 when it cannot be read).
  std::size_t receive_buffer_size() const;

  // The size of the next datagram waiting, 0 when none waits.
  std::size_t available() const;

  // Datagrams taken off the socket unread.
  struct Unread {
    std::size_t datagrams = 0;
    std::size_t bytes = 0;  // as the board sent them, headers included
  };
  // Takes the datagrams queued now off the socket without reading them, about
  // a receive buffer's worth at most (a board that keeps sending cannot hold
  // it): for the link's owner, once its reader has ended, to count what goes
  // with the socket. With `kept_from`, it stops at the first datagram from
  // there: a socket connected anew to another board leaves that board's
  // datagrams queued behind the old one's.
  Unread discard_queued(const Endpoint* kept_from = nullptr) const;

 private:
  explicit UdpLinkSocket(int fd) : fd_(fd) {}

  mutable std::shared_mutex mutex_;  // sends share it; close takes it alone, so no send meets a reused number
  int fd_;
};

// "127.0.0.1:4660", "[::1]:4660".
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

// An operating-system error in diagnostic form: Os { code: 111, message: "Connection refused" }.
std::string os_error_debug(const boost::system::error_code& error);

}  // namespace kestrova_srv::connection
