/*
 * Opens and binds a UDP socket for a receiving endpoint and offers small helpers around it:
 * reading back the receive buffer size the OS actually granted, writing an endpoint as text, and
 * writing an OS error in a debug form. Open and bind failures come back as error values in the
 * Result, not as exceptions.
 */
#include "workers/connection/udp_link.hpp"

#include <memory>

#include <fmt/format.h>

#include "runtime/task_handle.hpp"
#include "common/debug_text.hpp"

namespace kestrova_srv::workers::connection {

namespace asio = boost::asio;
using asio::ip::udp;

common::Result<kestrova_srv::connection::UdpSocket, boost::system::error_code> bind_udp(
    const asio::any_io_executor& executor, const udp::endpoint& receiver) {
  auto socket = std::make_shared<udp::socket>(runtime::new_strand(executor));
  boost::system::error_code ec;
  socket->open(receiver.protocol(), ec);
  if (ec) return common::Err{ec};
  // Asked for before binding; a refusal leaves the default size, which still works.
  boost::system::error_code ignored;
  socket->set_option(udp::socket::receive_buffer_size(kReceiveBufferRequest), ignored);
  socket->bind(receiver, ec);
  // A bind failure returns here. Callers get the error, and the opened socket is not handed out.
  if (ec) return common::Err{ec};
  return socket;
}

std::size_t receive_buffer_size(const udp::socket& socket) {
  udp::socket::receive_buffer_size size;
  boost::system::error_code ec;
  socket.get_option(size, ec);
  // Both a failed query and a negative reported size come out as 0. Callers cannot tell these
  // apart from a real size of zero.
  return ec || size.value() < 0 ? 0 : static_cast<std::size_t>(size.value());
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string os_error_debug(const boost::system::error_code& error) {
  // The doubled braces are literal braces in fmt. The message is quoted by debug_quote, giving
  // e.g. Os { code: N, message: "..." }.
  return fmt::format("Os {{ code: {}, message: {} }}", error.value(), common::debug_quote(error.message()));
}

}  // namespace kestrova_srv::workers::connection
