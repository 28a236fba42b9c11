#include "web_api/http/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <string_view>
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

// What one read takes while a keep-alive connection waits for its next request.
constexpr std::size_t kFirstRead = 4096;

using RequestParser = wire::request_parser<IncomingBody>;

// The peer went away, the server closed the socket, or a time limit passed:
// nothing left to answer.
bool connection_gone(const error_code& ec) {
  return ec == wire::error::end_of_stream || ec == wire::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected || ec == beast::error::timeout;
}

// Writes a whole message; each piece must leave within `progress`, so a peer
// that stops reading costs its connection, not the server's memory forever.
template <class Message>
asio::awaitable<error_code> write_message(beast::tcp_stream& stream, Message& message,
                                          std::chrono::milliseconds progress) {
  wire::serializer<Message::is_request::value, typename Message::body_type, typename Message::fields_type> serializer(
      message);
  while (!serializer.is_done()) {
    stream.expires_after(progress);
    auto [ec, n] = co_await wire::async_write_some(stream, serializer, kAwait);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

asio::awaitable<error_code> send(beast::tcp_stream& stream, Reply reply, unsigned version, bool keep_alive,
                                 bool head, std::chrono::milliseconds progress) {
  auto response = to_wire_response(std::move(reply), version, keep_alive, head);
  co_return co_await write_message(stream, response, progress);
}

// A request whose head could not be read: answered only when the peer is still there.
asio::awaitable<void> refuse_head(beast::tcp_stream& stream, const error_code& ec,
                                  std::chrono::milliseconds progress) {
  if (connection_gone(ec)) co_return;
  std::uint16_t status = ec == wire::error::header_limit ? 431 : 400;
  co_await send(stream, empty_reply(status), 11, false, false, progress);
}

// Waits for the first bytes of the next request on a keep-alive connection.
asio::awaitable<bool> await_next_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         std::chrono::milliseconds idle) {
  if (buffer.size() > 0) co_return true;
  stream.expires_after(idle);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstRead), kAwait);
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

// Reads the rest of the body; each piece must arrive within `progress`.
asio::awaitable<error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                      std::chrono::milliseconds progress) {
  while (!parser.is_done()) {
    stream.expires_after(progress);
    auto [ec, n] = co_await wire::async_read_some(stream, buffer, parser, kAwait);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

void mark_idle(SessionControl& session) {
  session.idle_since = std::chrono::steady_clock::now().time_since_epoch().count();
  session.busy = false;
}

asio::awaitable<Reply> answer(const Service& service, Request request) {
  try {
    co_return co_await service(std::move(request));
  } catch (...) {
    co_return empty_reply(500);
  }
}

// Whether the last coding of a token list ("gzip, chunked") is "chunked".
bool ends_in_chunked(std::string_view codings) {
  auto comma = codings.rfind(',');
  auto last = comma == std::string_view::npos ? codings : codings.substr(comma + 1);
  last = last.substr(0, last.find(';'));
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  return beast::iequals(last, "chunked");
}

// A body framed by a coding other than chunked has no length this server can
// trust, and HTTP/1.0 knows no Transfer-Encoding at all: taking either as a
// body-less request would run the body's bytes as the next request. Only the
// last field counts, as the codings of repeated fields are applied in order.
bool framing_refused(const WireRequest& head) {
  auto fields = head.equal_range(wire::field::transfer_encoding);
  if (fields.first == fields.second) return false;
  if (head.version() < 11) return true;
  std::string_view last;
  for (auto it = fields.first; it != fields.second; ++it) last = it->value();
  return !ends_in_chunked(last);
}

bool expects_continue(const RequestParser& parser) {
  auto expect = parser.get()[wire::field::expect];
  return beast::iequals(expect, "100-continue") && !parser.is_done();
}

}  // namespace

void SessionControl::close_when_idle() {
  closing = true;
  if (busy) return;
  stream.close();
}

void SessionControl::force_close() {
  closing = true;
  cancel.emit(asio::cancellation_type::terminal);
  stream.close();
}

asio::awaitable<void> serve_connection(std::shared_ptr<SessionControl> session,
                                       std::shared_ptr<const Service> service, ServerOptions options) {
  auto& stream = session->stream;
  const auto progress = options.progress_limit;
  beast::flat_buffer buffer;
  bool first = true;
  while (!session->closing) {
    mark_idle(*session);
    if (!first) {
      const bool begun = co_await await_next_request(stream, buffer, options.idle_limit);
      if (!begun) break;
    }
    first = false;
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);

    stream.expires_after(options.head_limit);
    auto [head_ec, head_bytes] = co_await wire::async_read_header(stream, buffer, parser, kAwait);
    if (head_ec) {
      co_await refuse_head(stream, head_ec, progress);
      break;
    }
    session->busy = true;
    if (framing_refused(parser.get())) {
      co_await send(stream, plain_text_reply(400, "Unsupported Transfer-Encoding"), 11, false, false, progress);
      break;
    }
    if (expects_continue(parser)) {
      wire::response<wire::empty_body> go_on{wire::status::continue_, parser.get().version()};
      auto ec = co_await write_message(stream, go_on, progress);
      if (ec) break;
    }
    auto body_ec = co_await read_body(stream, buffer, parser, progress);
    if (body_ec) {
      if (!connection_gone(body_ec))
        co_await send(stream, plain_text_reply(400, "Failed to buffer the request body: " + body_ec.message()),
                      parser.get().version(), false, false, progress);
      break;
    }

    auto message = parser.release();
    const unsigned version = message.version();
    const bool head = message.method() == wire::verb::head;
    bool keep_alive = message.keep_alive();
    // No limit while the handler works: its time is the handler's to bound.
    stream.expires_never();
    Reply reply = co_await answer(*service, from_wire_request(std::move(message)));
    keep_alive = keep_alive && !session->closing;
    auto ec = co_await send(stream, std::move(reply), version, keep_alive, head, progress);
    if (ec || !keep_alive) break;
  }
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.close();
}

}  // namespace kestrova_srv::web_api::http::detail
