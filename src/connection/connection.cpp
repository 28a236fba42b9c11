#include "connection/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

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

}  // namespace

asio::awaitable<Result<std::size_t>> Connection::send(std::span<const std::uint8_t> buf) const {
  if (const UdpSocket* socket = udp()) {
    // Keep the socket alive across the wait even if this copy goes meanwhile.
    UdpSocket held = *socket;
    auto [ec, sent] = co_await held->async_send(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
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
