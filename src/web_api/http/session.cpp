#include "web_api/http/session.hpp"

#include <algorithm>
#include <array>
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "web_api/http/await.hpp"
#include "web_api/http/reply.hpp"
#include "web_api/http/wire.hpp"

namespace kestrova_srv::web_api::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using boost::system::error_code;

namespace {

// Large enough for any browser's cookies and long query strings.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// What one read takes while a keep-alive connection waits for its next request.
constexpr std::size_t kFirstRead = 4096;

// How much of an unread body is dropped, and for how long, before a
// connection that must end is closed.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::chrono::milliseconds kLingerLimit{2000};

// The room a body is read into from the socket, a read at a time.
constexpr std::size_t kBodyRead = 64 * 1024;

// What a reply from a source holds in memory at a time: for each of many
// readers that stop reading, this much stays held until their time is up.
constexpr std::size_t kSourcePiece = 128 * 1024;

using RequestParser = wire::request_parser<wire::buffer_body>;

// The peer went away, the server closed the socket, or a time limit passed:
// nothing left to answer.
bool connection_gone(const error_code& ec) {
  return ec == wire::error::end_of_stream || ec == wire::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor || ec == asio::error::not_connected ||
         ec == beast::error::timeout;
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

// Sends the bytes of `source` a piece at a time; each write must make progress
// within `progress`. A source that fails or ends early cuts the reply short,
// which the peer sees as its connection closing early.
asio::awaitable<error_code> send_source(beast::tcp_stream& stream, ReplySource& source,
                                        std::chrono::milliseconds progress) {
  const std::uint64_t size = source.size();
  const std::size_t piece_size = static_cast<std::size_t>(std::min<std::uint64_t>(kSourcePiece, size));
  auto piece = std::make_unique_for_overwrite<char[]>(piece_size);
  std::uint64_t sent = 0;
  while (sent < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, size - sent));
    auto got = co_await source.read_some(std::span<char>(piece.get(), want));
    if (!got.ok()) co_return error_code(got.error());
    if (*got == 0) co_return asio::error::eof;
    std::size_t written = 0;
    while (written < *got) {
      stream.expires_after(progress);
      auto [ec, w] = co_await stream.async_write_some(asio::buffer(piece.get() + written, *got - written), kAwait);
      if (ec) co_return ec;
      written += w;
    }
    sent += *got;
  }
  co_return error_code{};
}

asio::awaitable<error_code> send(beast::tcp_stream& stream, Reply reply, unsigned version, bool keep_alive, bool head,
                                 std::chrono::milliseconds progress) {
  if (!reply.source) {
    auto response = to_wire_response(std::move(reply), version, keep_alive, head);
    co_return co_await write_message(stream, response, progress);
  }
  auto response = to_wire_head(reply, version, keep_alive, reply.source->size());
  auto ec = co_await write_message(stream, response, progress);
  if (ec || head) co_return ec;
  co_return co_await send_source(stream, *reply.source, progress);
}

// A request whose head could not be read: answered only when the peer is still there.
asio::awaitable<void> refuse_head(beast::tcp_stream& stream, const error_code& ec, std::chrono::milliseconds progress) {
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

// Closing a socket with unread bytes makes the system reset the connection,
// and a reset can destroy the reply before the peer reads it. So after a reply
// that left the request or its body unread, a little of what follows is read and dropped,
// bounded in bytes and time, until the peer has seen the end of the reply.
asio::awaitable<void> linger(beast::tcp_stream& stream, std::chrono::milliseconds limit) {
  std::array<char, 16 * 1024> sink;
  std::size_t dropped = 0;
  stream.expires_after(limit);
  while (dropped < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAwait);
    if (ec) co_return;
    dropped += n;
  }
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

// The body of the request being served, read from the connection only when
// the handler asks: a request refused on its head never costs the reading of
// its body, and "100 Continue" goes out only once a handler wants the body.
class ConnectionBody final : public BodyReader {
 public:
  ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                 std::chrono::milliseconds progress, bool send_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), progress_(progress), send_continue_(send_continue) {}

  asio::awaitable<common::Result<std::size_t, BodyFault>> read_some(std::span<char> into) override {
    if (error_) co_return common::Err{BodyFault::Broken};
    if (parser_.is_done() || into.empty()) co_return std::size_t{0};
    if (send_continue_) {
      send_continue_ = false;
      wire::response<wire::empty_body> go_on{wire::status::continue_, parser_.get().version()};
      auto ec = co_await write_message(stream_, go_on, progress_);
      if (ec) co_return fail(ec);
    }
    // Reads take at most the room the buffer has: without this they would
    // come a few hundred bytes at a time, each with its own timer and wake-up.
    if (buffer_.capacity() < kBodyRead) buffer_.reserve(kBodyRead);
    auto& body = parser_.get().body();
    for (;;) {
      body.data = into.data();
      body.size = into.size();
      stream_.expires_after(progress_);
      auto [ec, n] = co_await wire::async_read_some(stream_, buffer_, parser_, kAwait);
      if (ec && ec != wire::error::need_buffer) co_return fail(ec);
      const std::size_t taken = into.size() - body.size;
      if (taken > 0 || parser_.is_done()) co_return taken;
    }
  }

  std::optional<std::uint64_t> declared_length() const override {
    const auto length = parser_.content_length();
    if (!length) return std::nullopt;
    return *length;
  }

  // Why reading the body failed; none while it has not.
  const error_code& error() const { return error_; }

 private:
  common::Err<BodyFault> fail(const error_code& ec) {
    error_ = ec;
    return common::Err{BodyFault::Broken};
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  std::chrono::milliseconds progress_;
  bool send_continue_;
  error_code error_;
};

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

asio::awaitable<void> serve_connection(std::shared_ptr<SessionControl> session, std::shared_ptr<const Service> service,
                                       ServerOptions options) {
  auto& stream = session->stream;
  const auto progress = options.progress_limit;
  beast::flat_buffer buffer;
  bool first = true;
  bool unread_body = false;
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
      unread_body = !connection_gone(head_ec);
      co_await refuse_head(stream, head_ec, progress);
      break;
    }
    session->busy = true;
    if (framing_refused(parser.get())) {
      unread_body = true;
      co_await send(stream, plain_text_reply(400, "Unsupported Transfer-Encoding"), 11, false, false, progress);
      break;
    }
    auto body = std::make_shared<ConnectionBody>(stream, buffer, parser, progress, expects_continue(parser));
    Request request = from_wire_head(parser.get());
    request.reader = body;
    const unsigned version = parser.get().version();
    const bool head = parser.get().method() == wire::verb::head;
    bool keep_alive = parser.get().keep_alive();
    // No limit while the handler works: its time is the handler's to bound.
    stream.expires_never();
    Reply reply = co_await answer(*service, std::move(request));
    if (body->error()) {
      if (connection_gone(body->error())) break;
      reply = plain_text_reply(400, "Failed to buffer the request body: " + body->error().message());
    }
    // A body left unread cannot be skipped safely: its length may be a lie or
    // unbounded. The connection ends after the reply instead.
    keep_alive = keep_alive && !session->closing && parser.is_done() && !body->error();
    auto ec = co_await send(stream, std::move(reply), version, keep_alive, head, progress);
    unread_body = !ec && !parser.is_done();
    if (ec || !keep_alive) break;
    // An idle connection keeps no more than what is already buffered.
    buffer.shrink_to_fit();
  }
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (unread_body) co_await linger(stream, std::min(progress, kLingerLimit));
  stream.close();
}

}  // namespace kestrova_srv::web_api::http::detail
