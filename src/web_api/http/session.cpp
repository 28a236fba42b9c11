#include "web_api/http/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <exception>
#include <string>
#include <utility>

#include "web_api/http/incoming_body.hpp"
#include "web_api/http/reply.hpp"
#include "web_api/http/wire.hpp"

namespace kestrova_srv::web_api::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Large enough for any browser's cookies and long query strings.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

using RequestParser = wire::request_parser<IncomingBody>;

// The peer went away or the server closed the socket: nothing left to answer.
bool connection_gone(const error_code& ec) {
  return ec == wire::error::end_of_stream || ec == wire::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected;
}

asio::awaitable<error_code> send(asio::ip::tcp::socket& socket, Reply reply, unsigned version, bool keep_alive,
                                 bool head) {
  auto response = to_wire_response(std::move(reply), version, keep_alive, head);
  auto [ec, written] = co_await wire::async_write(socket, response, kAwait);
  co_return ec;
}

// A request whose head could not be read: answered only when the peer is still there.
asio::awaitable<void> refuse_head(asio::ip::tcp::socket& socket, const error_code& ec) {
  if (connection_gone(ec)) co_return;
  std::uint16_t status = ec == wire::error::header_limit ? 431 : 400;
  co_await send(socket, empty_reply(status), 11, false, false);
}

asio::awaitable<Reply> answer(const Service& service, Request request) {
  try {
    co_return co_await service(std::move(request));
  } catch (...) {
    co_return empty_reply(500);
  }
}

bool expects_continue(const RequestParser& parser) {
  auto expect = parser.get()[wire::field::expect];
  return beast::iequals(expect, "100-continue") && !parser.is_done();
}

}  // namespace

void SessionControl::close_when_idle() {
  closing = true;
  if (busy) return;
  error_code ignored;
  socket.close(ignored);
}

void SessionControl::force_close() {
  closing = true;
  cancel.emit(asio::cancellation_type::terminal);
  error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> serve_connection(std::shared_ptr<SessionControl> session,
                                       std::shared_ptr<const Service> service) {
  auto& socket = session->socket;
  beast::flat_buffer buffer;
  while (!session->closing) {
    session->busy = false;
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);

    auto [head_ec, head_bytes] = co_await wire::async_read_header(socket, buffer, parser, kAwait);
    if (head_ec) {
      co_await refuse_head(socket, head_ec);
      break;
    }
    session->busy = true;
    if (expects_continue(parser)) {
      wire::response<wire::empty_body> go_on{wire::status::continue_, parser.get().version()};
      auto [ec, n] = co_await wire::async_write(socket, go_on, kAwait);
      if (ec) break;
    }
    if (!parser.is_done()) {
      auto [body_ec, body_bytes] = co_await wire::async_read(socket, buffer, parser, kAwait);
      if (body_ec) {
        if (!connection_gone(body_ec))
          co_await send(socket, plain_text_reply(400, "Failed to buffer the request body: " + body_ec.message()),
                        parser.get().version(), false, false);
        break;
      }
    }

    auto message = parser.release();
    const unsigned version = message.version();
    const bool head = message.method() == wire::verb::head;
    bool keep_alive = message.keep_alive();
    Reply reply = co_await answer(*service, from_wire_request(std::move(message)));
    keep_alive = keep_alive && !session->closing;
    auto ec = co_await send(socket, std::move(reply), version, keep_alive, head);
    if (ec || !keep_alive) break;
  }
  error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace kestrova_srv::web_api::http::detail
