#include "connection/connection.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sstream>

namespace kestrova_srv::connection {

namespace asio = boost::asio;

namespace {

std::string udp_debug(const asio::ip::udp::socket& socket) {
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  std::ostringstream out;
  out << "UdpSocket { local: ";
  if (ec)
    out << "None";
  else
    out << local;
  out << " }";
  return out.str();
}

// Starts the send on the socket's own executor, so that it never runs at once
// with the link's reader or another sender. The caller's cancellation slot stays
// out of it: a slot may only be used on its own task's executor, and a datagram
// send does not wait for long.
template <class Token>
auto async_send_on_socket_executor(UdpSocket socket, asio::const_buffer data, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [](auto handler, UdpSocket socket, asio::const_buffer data) {
        auto executor = socket->get_executor();
        asio::dispatch(executor, [socket = std::move(socket), data, handler = std::move(handler)]() mutable {
          auto uncancellable = asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler));
          socket->async_send(asio::buffer(data), std::move(uncancellable));
        });
      },
      token, std::move(socket), data);
}

}  // namespace

asio::awaitable<Result<std::size_t>> Connection::send(std::span<const std::uint8_t> buf) const {
  if (const UdpSocket* socket = udp()) {
    // Keep the socket alive across the wait even if this copy goes meanwhile.
    UdpSocket held = *socket;
    auto [ec, sent] = co_await async_send_on_socket_executor(held, asio::buffer(buf.data(), buf.size()),
                                                             asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ConnectionError::Unknown);
    co_return sent;
  }
  Result<std::size_t> sent = fail(ConnectionError::Unknown);
  if (const auto* s = serial()) sent = co_await s->send(buf);
  if (const auto* d = d2xx()) sent = co_await d->send(buf);
  if (const auto* d = d3xx()) sent = co_await d->send(buf);
  if (!sent) co_return fail(ConnectionError::Unknown);
  co_return *sent;
}

asio::awaitable<void> Connection::release(Connection connection) {
  auto& link = connection.link_;
  if (auto* serial = std::get_if<SerialConnection>(&link)) co_await SerialConnection::release(std::move(*serial));
  if (auto* d2xx = std::get_if<D2xxConnection>(&link)) co_await D2xxConnection::release(std::move(*d2xx));
  if (auto* d3xx = std::get_if<D3xxConnection>(&link)) co_await D3xxConnection::release(std::move(*d3xx));
  // A socket closes at once with its last copy, at the end of this call.
}

std::string_view Connection::kind_name() const {
  static constexpr std::string_view kNames[] = {"Udp", "Serial", "D2xx", "D3xx"};
  return kNames[link_.index()];
}

std::string Connection::debug() const {
  std::string payload;
  if (const UdpSocket* socket = udp()) payload = udp_debug(**socket);
  if (const auto* s = serial()) payload = s->debug();
  if (const auto* d = d2xx()) payload = d->debug();
  if (const auto* d = d3xx()) payload = d->debug();
  return fmt::format("{}({})", kind_name(), payload);
}

}  // namespace kestrova_srv::connection
