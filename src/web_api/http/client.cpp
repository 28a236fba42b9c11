/*
 * Sends HTTP/1.1 requests from Boost.Asio coroutines and turns each Beast response into a
 * ClientReply. connect wraps the socket in an Impl that holds it, the Host text and a read buffer.
 * That buffer persists across send calls on one connection. send writes one request, reads one
 * reply and records whether the server keeps the connection open. fetch pairs one connect with one
 * send, and probe races repeated fetches against a timer.
 */
#include "web_api/http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "web_api/http/await.hpp"
#include "web_api/http/incoming_body.hpp"
#include "web_api/http/wire.hpp"

namespace kestrova_srv::web_api::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using asio::ip::tcp;

namespace {

// Uses Boost's conversion to std::error_code, so the ClientResult keeps the original category and
// value.
common::Err<std::error_code> failed(const boost::system::error_code& ec) { return common::Err{std::error_code(ec)}; }

wire::request<wire::string_body> to_wire(ClientRequest request, const std::string& host) {
  wire::request<wire::string_body> message{detail::to_verb(request.method), request.target, 11};
  message.set(wire::field::host, host);
  for (auto& [name, value] : request.headers) message.insert(name, value);
  message.body() = std::move(request.body);
  // Version 11 above means HTTP/1.1. prepare_payload sets Content-Length from the body and runs
  // for any non-empty body, and for POST and PUT even when empty, so those send Content-Length: 0.
  // An empty GET carries no length header.
  if (!message.body().empty() || request.method == Method::Post || request.method == Method::Put)
    message.prepare_payload();
  return message;
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text;
  if (address.is_v6()) text.push_back('[');
  text += address.to_string();
  if (address.is_v6()) text.push_back(']');
  text.push_back(':');
  text += std::to_string(endpoint.port());
  return text;
}

std::optional<std::string_view> ClientReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (beast::iequals(key, name)) return value;
  return std::nullopt;
}

// What a read takes at most. The buffer's room sets it, and without room
// made first a reply is read a few hundred bytes at a time, a system call
// each: a client too slow to keep up with a large reply on a busy machine.
constexpr std::size_t kReadRoom = 64 * 1024;

struct ClientConnection::Impl {
  explicit Impl(tcp::socket s, tcp::endpoint server) : socket(std::move(s)), host(endpoint_text(server)) {
    buffer.reserve(kReadRoom);
  }
  tcp::socket socket;
  std::string host;
  beast::flat_buffer buffer;
  bool reusable = true;
};

ClientConnection::ClientConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientConnection::ClientConnection(ClientConnection&&) noexcept = default;
ClientConnection& ClientConnection::operator=(ClientConnection&&) noexcept = default;
ClientConnection::~ClientConnection() = default;

asio::awaitable<ClientResult<ClientConnection>> ClientConnection::connect(tcp::endpoint server) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(server, kAwait);
  if (ec) co_return failed(ec);
  co_return ClientConnection(std::make_unique<Impl>(std::move(socket), server));
}

asio::awaitable<ClientResult<ClientReply>> ClientConnection::send(ClientRequest request) {
  const bool head = request.method == Method::Head;
  auto message = to_wire(std::move(request), impl_->host);
  auto [write_ec, written] = co_await wire::async_write(impl_->socket, message, kAwait);
  if (write_ec) co_return failed(write_ec);

  wire::response_parser<detail::IncomingBody> parser;
  // Lifts Beast's default body limit; IncomingBody grows with the bytes actually received instead.
  parser.body_limit(boost::none);
  // A reply to HEAD may carry Content-Length with no body after it; skip keeps the parser from
  // waiting for those bytes.
  parser.skip(head);
  // Reads through impl_->buffer, which outlives this call, so bytes read past this reply stay
  // buffered for the next send on the connection.
  auto [read_ec, read] = co_await wire::async_read(impl_->socket, impl_->buffer, parser, kAwait);
  if (read_ec) co_return failed(read_ec);

  auto response = parser.release();
  // Taken from the reply's Connection header and version; reusable() reports it until the next
  // send.
  impl_->reusable = response.keep_alive();
  ClientReply reply;
  reply.status = static_cast<std::uint16_t>(response.result_int());
  for (const auto& field : response) reply.headers.emplace_back(field.name_string(), field.value());
  reply.body = std::move(response.body());
  co_return reply;
}

bool ClientConnection::reusable() const { return impl_->reusable; }

// The connection lives only in this coroutine's frame and closes when it returns, whatever
// reusable() says.
asio::awaitable<ClientResult<ClientReply>> fetch(tcp::endpoint server, ClientRequest request) {
  auto connection = co_await ClientConnection::connect(server);
  if (!connection) co_return common::Err{connection.error()};
  co_return co_await connection->send(std::move(request));
}

namespace {

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // A wait that ends early, for example by cancellation, is ignored: pause returns either way.
  auto waited = co_await timer.async_wait(kAwait);
  (void)waited;
}

// Ends only with a reply; the caller bounds it.
asio::awaitable<void> until_answered(tcp::endpoint server, std::string target,
                                     std::chrono::steady_clock::duration period) {
  for (;;) {
    // Named, not a braced temporary: g++ 12 mis-copies those into a coroutine's parameters.
    ClientRequest request{Method::Get, target, {}, {}};
    auto reply = co_await fetch(server, std::move(request));
    // ok() holds for any status, since fetch fails only on connect, write or read errors, so a 500
    // also ends the loop.
    if (reply.ok()) co_return;
    co_await pause(period);
  }
}

}  // namespace

asio::awaitable<bool> probe(tcp::endpoint server, std::string target, std::chrono::steady_clock::duration timeout,
                            std::chrono::steady_clock::duration period) {
  using namespace asio::experimental::awaitable_operators;
  // The || operator runs both coroutines at once, completes with the first to finish and cancels
  // the other. Index 0 of the resulting variant means until_answered finished first.
  auto outcome = co_await (until_answered(server, std::move(target), period) || pause(timeout));
  co_return outcome.index() == 0;
}

}  // namespace kestrova_srv::web_api::http
