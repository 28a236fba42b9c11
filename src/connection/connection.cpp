#include "connection/connection.hpp"

#include <fmt/format.h>

#include <sstream>

#include "runtime/run_blocking.hpp"

namespace kestrova_srv::connection {

namespace asio = boost::asio;

namespace {

std::string udp_debug(const UdpLinkSocket& socket) {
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

// A datagram goes out at once from the calling thread; only when the send
// buffer is full does it wait for room, on a blocking thread.
asio::awaitable<Result<std::size_t>> send_datagram(UdpSocket socket, std::span<const std::uint8_t> buf) {
  auto sent = socket->try_send(buf);
  if (!sent && sent.error() == boost::system::errc::operation_would_block)
    sent = co_await runtime::run_blocking([&] { return socket->send(buf, kSendRoomLimit); });
  if (!sent) co_return fail(ConnectionError::Unknown);
  co_return *sent;
}

}  // namespace

asio::awaitable<Result<std::size_t>> Connection::send(std::span<const std::uint8_t> buf) const {
  // The socket stays alive across a wait even if this copy goes meanwhile.
  if (const UdpSocket* socket = udp()) co_return co_await send_datagram(*socket, buf);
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
  // A socket closes at once with its last copy, at the end of this call (or
  // earlier, when its owner closes it).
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
