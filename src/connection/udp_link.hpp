// The UDP socket of a board link and how its addresses and errors are written.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>

#include "common/result.hpp"
#include "connection/connection.hpp"

namespace kestrova_srv::connection {

// What the socket asks the kernel to buffer, so that a short pause of the reader
// does not drop the board's datagrams; the kernel may grant less.
inline constexpr int kReceiveBufferRequest = 16 << 20;

// A socket on a new strand over the context of `executor`, bound to `receiver`
// with the large receive buffer. No address reuse: a port that another socket
// holds, the open link's included, cannot be bound.
common::Result<UdpSocket, boost::system::error_code> bind_udp(const boost::asio::any_io_executor& executor,
                                                              const boost::asio::ip::udp::endpoint& receiver);

// The receive buffer the kernel granted, in bytes (0 when it cannot be read).
std::size_t receive_buffer_size(const boost::asio::ip::udp::socket& socket);

// "127.0.0.1:4660", "[::1]:4660".
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

// An operating-system error in diagnostic form: Os { code: 111, message: "Connection refused" }.
std::string os_error_debug(const boost::system::error_code& error);

}  // namespace kestrova_srv::connection
