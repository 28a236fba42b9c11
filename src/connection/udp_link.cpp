#include "connection/udp_link.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <memory>

#include "common/debug_text.hpp"
#include "runtime/task_handle.hpp"

namespace kestrova_srv::connection {

namespace asio = boost::asio;
using asio::ip::udp;

common::Result<UdpSocket, boost::system::error_code> bind_udp(const asio::any_io_executor& executor,
                                                              const udp::endpoint& receiver) {
  auto socket = std::make_shared<udp::socket>(runtime::new_strand(executor));
  boost::system::error_code ec;
  socket->open(receiver.protocol(), ec);
  if (ec) return common::Err{ec};
  // Asked for before binding. A process allowed to (CAP_NET_ADMIN) gets the size
  // beyond the system's cap for unprivileged sockets (net.core.rmem_max, often
  // a few MiB): the buffer is what carries the board's stream through a moment
  // in which the reader gets no CPU. A refusal leaves the capped or the default
  // size, which still works.
  const int request = kReceiveBufferRequest;
  if (::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &request, sizeof request) != 0) {
    boost::system::error_code ignored;
    socket->set_option(udp::socket::receive_buffer_size(kReceiveBufferRequest), ignored);
  }
  socket->bind(receiver, ec);
  if (ec) return common::Err{ec};
  return socket;
}

std::size_t receive_buffer_size(const udp::socket& socket) {
  udp::socket::receive_buffer_size size;
  boost::system::error_code ec;
  socket.get_option(size, ec);
  return ec || size.value() < 0 ? 0 : static_cast<std::size_t>(size.value());
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string os_error_debug(const boost::system::error_code& error) {
  return fmt::format("Os {{ code: {}, message: {} }}", error.value(), common::debug_quote(error.message()));
}

}  // namespace kestrova_srv::connection
