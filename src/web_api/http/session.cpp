#include "web_api/http/session.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/exception_text.hpp"
#include "logging/logging.hpp"
#include "web_api/http/await.hpp"
#include "web_api/http/client.hpp"
#include "web_api/http/reply.hpp"
#include "web_api/http/request_target.hpp"
#include "web_api/http/wire.hpp"

namespace kestrova_srv::web_api::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kSessionTarget = "kestrova_srv::web_api::http";

// Large enough for any browser's cookies and long query strings. A body's
// chunk lines and trailers get what the head left of it, at least
// kMinTrailerRoom: the whole message's head is bounded, not the first part.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kMinTrailerRoom = 4 * 1024;

// Chunk extensions carry nothing this server reads; past this they only cost.
constexpr std::size_t kChunkExtensionLimit = 1024;

// What one read takes at most: reads of the room a body has, not a few hundred
// bytes each with a wake-up of its own. A connection that waits for a head
// with nothing buffered reads less: idle connections are many, heads short.
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::size_t kFirstRead = 4096;

// What a lingering connection reads at a time, into one buffer of its own,
// and drops.
constexpr std::size_t kLingerPiece = 16 * 1024;

// What a reply from a source holds in memory at a time: for each of many
// readers that stop reading, this much stays held until their time is up.
constexpr std::size_t kSourcePiece = 128 * 1024;

using RequestParser = wire::request_parser<wire::buffer_body>;

// Why a connection gave up on its client, in the words its replies and logs use.
enum class SessionFault { TooSlow = 1, ChunkLineTooLong };

class SessionFaultCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http session"; }
  std::string message(int value) const override {
    switch (static_cast<SessionFault>(value)) {
      case SessionFault::TooSlow:
        return "the client sent too slowly";
      case SessionFault::ChunkLineTooLong:
        return "chunk line or trailers too long";
    }
    return "unknown fault";
  }
};

error_code session_fault(SessionFault fault) {
  static const SessionFaultCategory category;
  return {static_cast<int>(fault), category};
}

// The peer went away, the server closed the socket: nothing left to answer.
bool connection_gone(const error_code& ec) {
  return ec == wire::error::end_of_stream || ec == wire::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor || ec == asio::error::not_connected;
}

// A wait on the client that a limit cut short.
bool too_slow(const error_code& ec) { return ec == session_fault(SessionFault::TooSlow); }

error_code no_memory() { return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory); }

bool would_wait(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// A chunk's extensions past the limit fail the body as a bad chunk would.
struct ExtensionLimit {
  void operator()(std::uint64_t, std::string_view extensions, error_code& ec) const {
    if (extensions.size() > kChunkExtensionLimit) ec = wire::error::bad_chunk_extension;
  }
};

// The connection's socket and read buffer, and its one deadline: each wait on
// the client moves it as the wait begins.
class Connection {
 public:
  Connection(SessionControl& session, const ServerOptions& options) : s_(session), o_(options) {}

  SessionControl& session() { return s_; }
  const ServerOptions& options() const { return o_; }
  beast::flat_buffer& buffer() { return buffer_; }
  // Outlives every parser of the connection, as the parser's callback must.
  ExtensionLimit& extension_limit() { return extension_limit_; }

  // From now on the connection waits for `wait`, until `deadline` at the latest.
  void begin(Wait wait, Ticks deadline) {
    s_.wait.store(wait, std::memory_order_relaxed);
    s_.deadline.store(deadline, std::memory_order_relaxed);
  }
  void begin(Wait wait, std::chrono::milliseconds limit) { begin(wait, ticks_after(ticks_now(), limit)); }
  void at_work() { begin(Wait::Nothing, kNever); }

  // How long a connection that ends may wait on its client without a byte.
  std::chrono::milliseconds linger_idle() const { return std::min(o_.progress_limit, o_.linger_idle_limit); }

  // A body or a reply starts or stops moving; the listener measures its rate
  // while one moves.
  void transfer(bool on, bool reply = false) {
    const bool moving = s_.transfer.load(std::memory_order_relaxed) % 2 == 1;
    if (moving == on) return;
    s_.replying = reply;
    s_.transfer.fetch_add(1, std::memory_order_relaxed);
  }

  // Reads what the client sends next into the buffer, which then holds at
  // most `room` bytes; ChunkLineTooLong when it holds them already.
  asio::awaitable<error_code> read_more(std::size_t room, Wait wait, std::chrono::milliseconds limit) {
    if (s_.expired) co_return session_fault(SessionFault::TooSlow);
    if (buffer_.size() >= room) co_return session_fault(SessionFault::ChunkLineTooLong);
    if (wait == Wait::Body) {
      // A body that streams in is mostly there already: taken at once, its
      // bytes cost no trip through the scheduler and no thread's wake-up,
      // which on a busy machine cost more than the bytes themselves.
      const auto ec = read_now(room);
      if (!would_wait(ec)) co_return ec;
    }
    auto space = prepare(std::min(room - buffer_.size(), wait == Wait::Body ? kReadPiece : kFirstRead));
    if (!space) co_return no_memory();
    begin(wait, limit);
    auto [ec, n] = co_await s_.socket.async_read_some(*space, kAwait);
    if (ec) co_return cut_short(ec);
    buffer_.commit(n);
    progressed(n, wait == Wait::Body);
    co_return error_code{};
  }

  // Reads what of a body the socket holds now, without a wait: would_block
  // when it holds nothing. The buffer then holds at most `room` bytes.
  error_code read_now(std::size_t room) {
    if (s_.expired) return session_fault(SessionFault::TooSlow);
    if (buffer_.size() >= room) return session_fault(SessionFault::ChunkLineTooLong);
    auto space = prepare(std::min(room - buffer_.size(), kReadPiece));
    if (!space) return no_memory();
    error_code ec;
    const std::size_t n = s_.socket.read_some(*space, ec);
    if (ec) return ec;
    buffer_.commit(n);
    progressed(n, true);
    return {};
  }

  // Sends `pieces` whole. A reply usually fits the socket's buffer and leaves
  // at once, without a wait; a client that does not take it is waited for
  // under the progress limit, or under the linger idle limit once the
  // connection is ending (a 408, a refusal).
  asio::awaitable<error_code> send_all(std::array<asio::const_buffer, 2> pieces) {
    std::size_t at = pieces[0].size() > 0 ? 0 : 1;
    const Wait before = s_.wait.load(std::memory_order_relaxed);
    while (at < pieces.size()) {
      error_code ec;
      std::size_t n = s_.socket.write_some(std::span(pieces).subspan(at), ec);
      if (!ec) {
        counted(n);
        for (; at < pieces.size() && n >= pieces[at].size(); ++at) n -= pieces[at].size();
        if (at < pieces.size()) pieces[at] += n;
        continue;
      }
      if (!would_wait(ec)) co_return ec;
      begin(Wait::Reply, s_.expired ? linger_idle() : o_.progress_limit);
      auto [waited] = co_await s_.socket.async_wait(asio::socket_base::wait_write, kAwait);
      if (waited) co_return cut_short(waited);
      s_.last_progress.store(ticks_now(), std::memory_order_relaxed);
      // Not waiting while it writes: a reply that moves holds no deadline.
      begin(before, kNever);
    }
    co_return error_code{};
  }

 private:
  // Bytes came from the client. Those that a reply sends without waiting need
  // no stamp: the request they answer was stamped a moment before.
  void progressed(std::size_t n, bool body) {
    s_.last_progress.store(ticks_now(), std::memory_order_relaxed);
    if (body) counted(n);
  }
  void counted(std::size_t n) { s_.moved.fetch_add(n, std::memory_order_relaxed); }

  // Room for `size` more bytes in the buffer; none when the process has no
  // memory for it, which costs the message being read, not the connection.
  std::optional<beast::flat_buffer::mutable_buffers_type> prepare(std::size_t size) {
    try {
      return buffer_.prepare(size);
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  }

  // A wait that the connection's deadline ended reads as the client's fault.
  error_code cut_short(const error_code& ec) const {
    if (ec == asio::error::operation_aborted && s_.expired) return session_fault(SessionFault::TooSlow);
    return ec;
  }

  SessionControl& s_;
  const ServerOptions& o_;
  beast::flat_buffer buffer_;
  ExtensionLimit extension_limit_;
};

// Runs `parser` over what is buffered. Whatever the parser throws goes to the
// connection's boundary: its state is lost, and so is the connection.
std::size_t parse(RequestParser& parser, beast::flat_buffer& buffer, error_code& ec) {
  const std::size_t used = buffer.size() == 0 ? 0 : parser.put(buffer.data(), ec);
  if (buffer.size() == 0) ec = wire::error::need_more;
  buffer.consume(used);
  return used;
}

// Reads until `parser` has the whole head; how many bytes it took.
asio::awaitable<error_code> read_head(Connection& c, RequestParser& parser, Wait wait, Ticks deadline,
                                      std::size_t& taken) {
  for (;;) {
    error_code ec;
    taken += parse(parser, c.buffer(), ec);
    if (ec != wire::error::need_more) co_return ec;
    auto& session = c.session();
    if (session.expired) co_return session_fault(SessionFault::TooSlow);
    if (c.buffer().size() >= kHeaderLimit) co_return wire::error::header_limit;
    const std::size_t piece = c.buffer().size() == 0 ? kFirstRead : kReadPiece;
    auto space = c.buffer().prepare(std::min<std::size_t>(kHeaderLimit - c.buffer().size(), piece));
    c.begin(wait, deadline);
    auto [read, n] = co_await session.socket.async_read_some(space, kAwait);
    if (read == asio::error::eof)
      co_return parser.got_some() ? wire::error::partial_message : wire::error::end_of_stream;
    if (read) co_return read;
    c.buffer().commit(n);
    session.last_progress.store(ticks_now(), std::memory_order_relaxed);
  }
}

// Waits for the first bytes of the next request on a keep-alive connection;
// when they came (now, for bytes that were buffered already), or nothing
// when the connection ends instead.
asio::awaitable<std::optional<Ticks>> await_next_request(Connection& c) {
  if (c.buffer().size() > 0) co_return ticks_now();
  auto ec = co_await c.read_more(kHeaderLimit, Wait::Idle, c.options().idle_limit);
  if (ec) co_return std::nullopt;
  co_return c.session().last_progress.load(std::memory_order_relaxed);
}

// Sends the bytes of `source` a piece at a time. A source that fails or ends
// early cuts the reply short, which the peer sees as its connection closing
// early; so does a limit that ended the connection while a piece was read.
asio::awaitable<error_code> send_source(Connection& c, ReplySource& source) {
  const std::uint64_t size = source.size();
  const std::size_t piece_size = static_cast<std::size_t>(std::min<std::uint64_t>(kSourcePiece, size));
  auto piece = std::make_unique_for_overwrite<char[]>(piece_size);
  std::uint64_t sent = 0;
  while (sent < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, size - sent));
    auto got = co_await source.read_some(std::span<char>(piece.get(), want));
    if (!got.ok()) co_return error_code(got.error());
    if (*got == 0) co_return asio::error::eof;
    if (c.session().expired) co_return session_fault(SessionFault::TooSlow);
    auto ec = co_await c.send_all({asio::buffer(piece.get(), *got), asio::const_buffer()});
    if (ec) co_return ec;
    sent += *got;
  }
  co_return error_code{};
}

asio::awaitable<error_code> send(Connection& c, std::string& head, Reply reply, unsigned version, bool keep_alive,
                                 bool head_only) {
  const std::uint64_t length = reply.source ? reply.source->size() : reply.body.size();
  head.clear();
  append_head(head, reply, version, keep_alive, length);
  const bool body_here = !reply.source && !head_only;
  c.transfer(true, true);
  auto ec = co_await c.send_all({asio::buffer(head), body_here ? asio::buffer(reply.body) : asio::const_buffer()});
  if (!ec && reply.source && !head_only) ec = co_await send_source(c, *reply.source);
  c.transfer(false);
  co_return ec;
}

// A request whose head could not be read: answered only when the peer is still there.
asio::awaitable<void> refuse_head(Connection& c, std::string& head, const error_code& ec) {
  if (connection_gone(ec) || too_slow(ec)) co_return;
  const std::uint16_t status = ec == wire::error::header_limit ? 431 : 400;
  co_await send(c, head, empty_reply(status), 11, false, false);
}

// Closing a socket with unread bytes makes the system reset the connection,
// and a reset destroys the reply before the peer has read it: a client that
// sends its whole body before it reads (one that does not ask for "100
// Continue") would get a broken pipe instead of its answer. So after a reply
// that left the request or its body unread, the connection stops sending and
// reads and drops what the peer still sends, a piece at a time, until the peer
// closes, sends nothing for the idle limit, or the linger limit has passed. It
// keeps its place meanwhile; what it drops is never held, nor charged to the
// body budget.
asio::awaitable<void> linger(Connection& c) {
  auto& socket = c.session().socket;
  const Ticks ends = ticks_after(ticks_now(), c.options().linger_limit);
  // What the parser had buffered goes with the rest, and so does its room.
  c.buffer().clear();
  c.buffer().shrink_to_fit();
  // Marked before the client sees the replies end: from then on it may be picked to give up its place.
  c.begin(Wait::Linger, std::min(ends, ticks_after(ticks_now(), c.linger_idle())));
  error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::array<char, kLingerPiece> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kAwait);
    if (ec) co_return;
    // A client that never pauses is cut off here, where the deadline that
    // the listener watches keeps moving.
    const Ticks now = ticks_now();
    if (now >= ends) co_return;
    c.begin(Wait::Linger, std::min(ends, ticks_after(now, c.linger_idle())));
  }
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A request is framed by one rule, decided once, and the check and the parser
// must agree on it. The server implements no coding but chunked, and the
// parser reads a coding only up to a parameter: a body is framed by chunks
// only when one Transfer-Encoding field says exactly "chunked", and never
// beside Content-Length. HTTP/1.0 knows no Transfer-Encoding at all. Any
// other framing would let a body's bytes run as the next request.
bool framing_refused(const WireRequest& head) {
  auto fields = head.equal_range(wire::field::transfer_encoding);
  if (fields.first == fields.second) return false;
  if (head.version() < 11) return true;
  if (std::next(fields.first) != fields.second) return true;
  if (head.find(wire::field::content_length) != head.end()) return true;
  return !beast::iequals(trimmed(fields.first->value()), "chunked");
}

// The body of the request being served, read from the connection only when
// the handler asks: a request refused on its head never costs the reading of
// its body, and "100 Continue" goes out only once a handler wants the body.
class ConnectionBody final : public BodyReader {
  using Took = common::Result<std::size_t, BodyFault>;

 public:
  ConnectionBody(Connection& connection, RequestParser& parser, std::size_t room, bool send_continue,
                 const std::shared_ptr<BodyBudget>& budget)
      : c_(connection), parser_(parser), room_(room), send_continue_(send_continue), budget_(budget) {}

  asio::awaitable<common::Result<std::size_t, BodyFault>> read_some(std::span<char> into) override {
    if (error_ || failure_) co_return common::Err{BodyFault::Broken};
    if (parser_.is_done() || into.empty()) co_return std::size_t{0};
    c_.transfer(true);
    if (send_continue_) {
      send_continue_ = false;
      const std::string_view go_on =
          parser_.get().version() == 10 ? "HTTP/1.0 100 Continue\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
      auto ec = co_await c_.send_all({asio::buffer(go_on), asio::const_buffer()});
      if (ec) co_return fail(ec);
    }
    for (;;) {
      if (auto took = take_buffered(into)) co_return *took;
      auto ec = co_await c_.read_more(room_, Wait::Body, c_.options().progress_limit);
      if (ec == no_memory()) co_return out_of_memory();
      if (ec) co_return fail(ec);
    }
  }

  common::Result<std::size_t, BodyFault> read_ready(std::span<char> into) override {
    if (error_ || failure_) return common::Err{BodyFault::Broken};
    // A client that waits for "100 Continue" sends nothing before read_some sends it.
    if (send_continue_ || parser_.is_done() || into.empty()) return std::size_t{0};
    c_.transfer(true);
    if (auto took = take_buffered(into)) return *took;
    const auto ec = c_.read_now(room_);
    if (would_wait(ec)) return std::size_t{0};
    if (ec == no_memory()) return out_of_memory();
    if (ec) return fail(ec);
    if (auto took = take_buffered(into)) return *took;
    return std::size_t{0};
  }

  std::optional<std::uint64_t> declared_length() const override {
    const auto length = parser_.content_length();
    if (!length) return std::nullopt;
    return *length;
  }

  bool charge(std::size_t bytes) override {
    if (!held_.bound()) held_ = BodyHold(budget_);
    if (held_.grow(bytes)) return true;
    // What is left of the body stays unread, and cannot be skipped.
    c_.session().closing = true;
    return false;
  }

  void release(std::size_t bytes) override { held_.shrink(bytes); }

  // Why reading the body failed; none while it has not.
  const error_code& error() const { return error_; }
  // What reading the body threw, for the connection's boundary.
  std::exception_ptr failure() const { return failure_; }

 private:
  // What the buffered bytes hold of the body, into `into`; nothing when more
  // must be read first.
  std::optional<Took> take_buffered(std::span<char> into) {
    auto& body = parser_.get().body();
    for (;;) {
      body.data = into.data();
      body.size = into.size();
      error_code ec;
      std::size_t used = 0;
      try {
        used = parse(parser_, c_.buffer(), ec);
      } catch (...) {
        failure_ = std::current_exception();
        return Took(common::Err{BodyFault::Broken});
      }
      const std::size_t taken = into.size() - body.size;
      if (ec && ec != wire::error::need_more && ec != wire::error::need_buffer) return Took(fail(ec));
      if (taken > 0 || parser_.is_done()) {
        // A body read whole no longer moves, however long its handler works on.
        if (parser_.is_done()) c_.transfer(false);
        c_.at_work();
        return Took(taken);
      }
      // The parser takes one chunk line at a time: what follows it may be buffered already.
      if (!ec && used > 0) continue;
      return std::nullopt;
    }
  }

  // As a body the budget refused: the reader answers it, and the rest of it stays unread.
  common::Err<BodyFault> out_of_memory() {
    c_.session().closing = true;
    return common::Err{BodyFault::NoMemory};
  }

  common::Err<BodyFault> fail(const error_code& ec) {
    error_ = ec;
    return common::Err{BodyFault::Broken};
  }

  Connection& c_;
  RequestParser& parser_;
  std::size_t room_;
  bool send_continue_;
  const std::shared_ptr<BodyBudget>& budget_;  // the connection's, which outlives it
  BodyHold held_;                              // what the body read whole holds of it
  error_code error_;
  std::exception_ptr failure_;
};

bool expects_continue(const RequestParser& parser) {
  auto expect = parser.get()[wire::field::expect];
  return beast::iequals(expect, "100-continue") && !parser.is_done();
}

// What a body that could not be read is answered with.
Reply body_refusal(const error_code& ec) {
  if (too_slow(ec)) return plain_text_reply(408, "The request body did not arrive in time");
  return plain_text_reply(400, "Failed to buffer the request body: " + ec.message());
}

// Serves one request after another until the client or the server ends the
// connection; whether the last one left part of its request unread.
asio::awaitable<void> serve_requests(Connection& c, const Service& service, const std::shared_ptr<BodyBudget>& bodies,
                                     bool& unread_body) {
  auto& session = c.session();
  std::string head;  // the reply heads, written into one string the connection keeps
  bool first = true;
  while (!session.closing) {
    // A head must be whole within the limit from its first byte (from the
    // connection's start for the first request).
    Ticks head_start = session.opened;
    if (!first) {
      const auto begun = co_await await_next_request(c);
      if (!begun) break;
      head_start = *begun;
    }
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);

    std::size_t head_bytes = 0;
    const Ticks head_deadline = ticks_after(head_start, c.options().head_limit);
    auto head_ec = co_await read_head(c, parser, first ? Wait::FirstHead : Wait::Head, head_deadline, head_bytes);
    first = false;
    if (head_ec) {
      unread_body = !connection_gone(head_ec) && !too_slow(head_ec);
      co_await refuse_head(c, head, head_ec);
      break;
    }
    c.at_work();
    if (framing_refused(parser.get())) {
      unread_body = true;
      co_await send(c, head, plain_text_reply(400, "Unsupported Transfer-Encoding"), 11, false, false);
      break;
    }
    // A request names its host once, and an absolute target names a host:
    // anything else is refused before it is routed.
    const auto target = request_target(parser.get().target());
    if (!target || !host_fields_valid(parser.get())) {
      unread_body = true;
      const auto text = target ? "Missing, repeated or invalid Host header" : "Invalid request target";
      co_await send(c, head, plain_text_reply(400, text), 11, false, false);
      break;
    }
    if (parser.chunked()) parser.on_chunk_header(c.extension_limit());
    Request request = from_wire_head(parser.get(), *target);
    // A request without a body reads as one made in code with an empty body.
    std::shared_ptr<ConnectionBody> body;
    if (!parser.is_done()) {
      const std::size_t room =
          std::max<std::size_t>(kHeaderLimit - std::min<std::size_t>(head_bytes, kHeaderLimit), kMinTrailerRoom);
      body = std::make_shared<ConnectionBody>(c, parser, room, expects_continue(parser), bodies);
      request.reader = body;
    }
    const unsigned version = parser.get().version();
    const bool head_only = parser.get().method() == wire::verb::head;
    bool keep_alive = parser.get().keep_alive();
    Reply reply;
    try {
      reply = co_await service(std::move(request));
    } catch (...) {
      reply = empty_reply(500);  // a handler's fault costs its request, not the connection
    }
    c.transfer(false);
    c.at_work();
    error_code body_error;
    if (body) {
      if (auto failure = body->failure()) std::rethrow_exception(failure);
      body_error = body->error();
      // The service has let go of what it read whole: the memory it held goes back.
      body.reset();
    }
    if (body_error) {
      if (connection_gone(body_error)) break;
      reply = body_refusal(body_error);
    }
    // A body left unread cannot be skipped safely: its length may be a lie or
    // unbounded. The connection ends after the reply instead.
    keep_alive = keep_alive && !session.closing && parser.is_done() && !body_error;
    auto ec = co_await send(c, head, std::move(reply), version, keep_alive, head_only);
    unread_body = !ec && !parser.is_done();
    if (ec || !keep_alive) break;
    c.at_work();
    // An idle connection keeps no more than a first read's room.
    if (c.buffer().capacity() > kFirstRead && c.buffer().size() == 0) c.buffer().shrink_to_fit();
  }
}

// A connection that came with the budget spent and no place to be had learns why.
asio::awaitable<void> refuse_connection(Connection& c) {
  c.session().expired = true;  // its reply goes out under the short limit
  std::string head;
  co_await send(c, head, plain_text_reply(503, "The server has no room for another connection"), 11, false, false);
}

}  // namespace

Ticks ticks_after(Ticks from, std::chrono::milliseconds limit) {
  const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration(kNever - from));
  if (limit >= most) return kNever;
  return from + std::chrono::duration_cast<Clock::duration>(limit).count();
}

bool may_be_shed(Wait wait) { return wait != Wait::Nothing; }

SessionControl::SessionControl(asio::ip::tcp::socket s, asio::ip::tcp::endpoint from, bool refuse)
    : socket(std::move(s)), peer(std::move(from)), refused(refuse), opened(ticks_now()) {
  last_progress.store(opened, std::memory_order_relaxed);
}

void SessionControl::close_when_idle() {
  closing = true;
  const Wait now = wait.load(std::memory_order_relaxed);
  if (now != Wait::FirstHead && now != Wait::Idle && now != Wait::Head) return;
  error_code ignored;
  socket.close(ignored);
}

void SessionControl::force_close() {
  closing = true;
  stopped = true;
  cancel.emit(asio::cancellation_type::terminal);
  error_code ignored;
  socket.close(ignored);
}

void SessionControl::enforce_deadline() {
  check_posted.store(false, std::memory_order_relaxed);
  if (ticks_now() >= deadline.load(std::memory_order_relaxed)) expire();
}

void SessionControl::expire() {
  expired = true;
  closing = true;
  deadline.store(kNever, std::memory_order_relaxed);
  error_code ignored;
  socket.cancel(ignored);
}

void SessionControl::end_rate_window(std::uint32_t at, std::uint64_t least, std::chrono::milliseconds patience) {
  if (expired || transfer.load(std::memory_order_relaxed) != at) return;
  const TransferPoint now = transfer_point(socket.native_handle(), replying, moved.load(std::memory_order_relaxed));
  const Ticks when = ticks_now();
  if (!rate.next(at, replying, now, when, least, ticks_after(when, patience) - when)) return;
  fell_short.store(at, std::memory_order_relaxed);
  expire();
}

void SessionControl::give_up_place() {
  closing = true;
  if (!may_be_shed(wait.load(std::memory_order_relaxed))) return;
  // At once, without a last reply or a linger: a newcomer or a request waits for the place.
  error_code ignored;
  socket.close(ignored);
}

void SessionControl::fail(std::exception_ptr failure) {
  error_code ignored;
  socket.close(ignored);
  if (stopped && is_cancellation(failure)) return;
  const logging::Span span(kSessionTarget, "connection", {logging::Field{"peer", endpoint_text(peer)}});
  logging::error_event(kSessionTarget, span, common::exception_text(failure));
}

asio::awaitable<void> serve_connection(std::shared_ptr<SessionControl> session, std::shared_ptr<const Service> service,
                                       ServerOptions options, std::shared_ptr<BodyBudget> bodies) {
  Connection c(*session, options);
  error_code ignored;
  session->socket.non_blocking(true, ignored);
  bool unread_body = false;
  if (session->refused) {
    co_await refuse_connection(c);
    unread_body = true;
  } else {
    co_await serve_requests(c, *service, bodies, unread_body);
  }
  if (unread_body) {
    co_await linger(c);
  } else {
    session->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  session->socket.close(ignored);
}

}  // namespace kestrova_srv::web_api::http::detail
