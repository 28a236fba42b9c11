#include "workers/connection/controller.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "board_reader/board_reader.hpp"
#include "board_reader/keep_alive.hpp"
#include "common/debug_text.hpp"
#include "connection/udp_link.hpp"
#include "workers/connection/log.hpp"
#include "workers/util/controller.hpp"
#include "workers/util/request_span.hpp"

namespace kestrova_srv::workers::connection {

namespace asio = boost::asio;
using board_reader::KeepAlive;
using board_reader::LinkOutlet;
using board_reader::ReaderHandle;
using error::ConnectionWorkerError;
using kestrova_srv::connection::D2xxConnection;
using kestrova_srv::connection::D3xxConnection;
using kestrova_srv::connection::endpoint_text;
using kestrova_srv::connection::kReceiveBufferRequest;
using kestrova_srv::connection::os_error_debug;
using kestrova_srv::connection::SerialConnection;
using kestrova_srv::connection::UdpLinkSocket;
using kestrova_srv::connection::UdpSocket;
using UdpEndpoint = UdpLinkSocket::Endpoint;
using logging::Level;

namespace {

// What a stop's wait for its reader allows beyond the drain's own limit: the
// reader counts what it drops after that limit.
constexpr auto kDrainSlack = std::chrono::seconds(1);

// A command's bytes that its DEBUG line quotes: a client may send megabytes.
constexpr std::size_t kQuotedCommandBytes = 256;

// The command's bytes as its line shows them: whole when short, else the first
// kQuotedCommandBytes and how many there are.
std::string quoted_command(std::span<const std::uint8_t> data) {
  if (data.size() <= kQuotedCommandBytes) return common::debug_hex_bytes(data);
  return fmt::format("{} ... ({} of {} bytes)", common::debug_hex_bytes(data.first(kQuotedCommandBytes)),
                     kQuotedCommandBytes, data.size());
}

Reply none() { return Reply(ResponseInner(NoValue{})); }
common::Err<ConnectionWorkerError> failed(ConnectionWorkerError error) { return common::Err{error}; }

// The open link, its reader, the reader's keep-alive and its outlet into the
// raw stream: all four present, or none.
class LinkOwner {
 public:
  LinkOwner(runtime::Sender<runtime::RawItem> from_board_tx, LinkPlaces places, logging::Span span)
      : from_board_tx_(std::move(from_board_tx)), places_(std::move(places)), spans_(std::move(span)) {}
  LinkOwner(const LinkOwner&) = delete;
  LinkOwner& operator=(const LinkOwner&) = delete;
  // Its coroutine went without ending the link (its context is going): what
  // can be done without waiting. The reader is cancelled all the same, so that
  // a UDP reader ends and lets go of the socket at once.
  ~LinkOwner() {
    keep_alive_.reset();
    reader_.cancel();
    reader_ = ReaderHandle();
    end_in_stream();
    connection_.reset();
    from_board_tx_.reset();
  }

  // What the command causes to be logged goes through the limit of the
  // request that sent it; what the board's own road logs does not.
  asio::awaitable<Reply> carry_out(CommandInner command, logging::Span origin) {
    auto step = carry_out(std::move(command));
    co_return co_await spans_.on_behalf_of(std::move(origin), std::move(step));
  }

  // However the loop ended (Stop, a cancelled task, closed channels), the link
  // goes: its reader is cancelled (after Stop it has handed over and ended)
  // and waited for, so the port or device is free once the controller has
  // returned.
  asio::awaitable<void> end() {
    (void)co_await release(Release::Cancel);
    from_board_tx_.reset();
  }

 private:
  asio::awaitable<Reply> carry_out(CommandInner command) {
    co_await drop_if_reader_ended();
    auto step = std::visit([this](auto& inner) { return handle(inner); }, command);
    co_return co_await std::move(step);
  }

  asio::awaitable<Reply> handle(ConnectUdp& command) {
    UdpSocket socket = co_await open_udp(command.receiver_ip, command.board_ip, std::source_location::current());
    if (!socket) co_return failed(ConnectionWorkerError::ConnectionFailed);
    debug("Connected to board: " + endpoint_text(command.board_ip) + " via UDP");
    report_receive_buffer(*socket, std::source_location::current());
    co_return attach(Connection(std::move(socket)));
  }

  asio::awaitable<Reply> handle(ConnectSerial& command) {
    auto opened = co_await SerialConnection::create(command.port, command.baud_rate, spans_.current());
    if (!opened) co_return failed(ConnectionWorkerError::ConnectionFailed);
    debug("Dropping existing connection in order to connect serial");
    (void)co_await release();
    co_return attach(Connection(std::move(*opened)));
  }

  asio::awaitable<Reply> handle(ConnectD2xx& command) {
    auto driver = places_.d2xx_driver ? places_.d2xx_driver : kestrova_srv::connection::d2xx::default_driver();
    auto opened = co_await D2xxConnection::create(command.serial_number, command.baud_rate, spans_.current(), driver);
    if (!opened) co_return failed(ConnectionWorkerError::ConnectionFailed);
    debug("Dropping existing connection in order to connect D2XX");
    (void)co_await release();
    co_return attach(Connection(std::move(*opened)));
  }

  asio::awaitable<Reply> handle(ConnectD3xx& command) {
    if (connection_) {
      debug("Dropping existing connection in order to connect D3XX");
      (void)co_await release();
    }
    auto opened =
        co_await D3xxConnection::new_with_timeout(command.serial_number, places_.limits.d3xx_open, spans_.current());
    if (!opened) co_return failed(ConnectionWorkerError::ConnectionFailed);
    co_return attach(Connection(std::move(*opened)));
  }

  asio::awaitable<Reply> handle(GetConnection&) { co_return Reply(ResponseInner(connection_)); }

  // Answered once the port or device is free again, or with an error when the
  // reader did not let go of it in time.
  asio::awaitable<Reply> handle(Disconnect&) {
    const bool released = co_await release();  // named: g++ 12 corrupts a co_await in a condition
    if (!released) co_return failed(ConnectionWorkerError::DisconnectFailed);
    co_return none();
  }

  asio::awaitable<Reply> handle(Send& command) {
    if (logging::enabled(Level::Debug, kLogTarget)) debug("Sending command: " + quoted_command(command.data));
    if (!connection_) co_return failed(ConnectionWorkerError::NoConnection);
    auto sent = co_await connection_->send(command.data);
    if (!sent) co_return failed(ConnectionWorkerError::SendFailed);  // the link stays open
    co_return none();
  }

  // A stop is a drain: a UDP reader hands over what its socket holds before
  // the reply, so that the stages behind it can store it. The link itself goes
  // at the end.
  asio::awaitable<Reply> handle(Stop&) {
    if (!reader_.drain(places_.limits.stop_drain)) co_return none();
    const auto limit = places_.limits.stop_drain + kDrainSlack;
    (void)co_await reader_.wait_for_end(limit);
    co_return none();
  }

  // A socket bound to `receiver` and connected to `board`, the open link
  // dropped: empty, the reason logged (the line names the place `at`), when
  // none can be had. A socket that cannot be had leaves the open link in
  // place; a connect refused once it was dropped leaves none. A port that another socket holds cannot be bound (no
  // address reuse, which could share the board's datagrams between two
  // sockets), so the open link's own receiver address is taken over from its
  // socket instead.
  asio::awaitable<UdpSocket> open_udp(const UdpEndpoint& receiver, const UdpEndpoint& board, std::source_location at) {
    if (bound_to(receiver)) co_return co_await take_over_port(receiver, board, at);
    auto bound = UdpLinkSocket::bind(receiver);
    if (!bound) {
      bind_failed(receiver, bound.error(), connection_ ? "; the open link stays" : "", at);
      co_return nullptr;
    }
    debug("Dropping existing connection in order to connect UDP", at);
    (void)co_await release();
    co_return connected(std::move(*bound), board);
  }

  // The failure's line has a place of its own: the line limit tells kinds of
  // line apart by where they are written, and a refused bind is another kind.
  UdpSocket connected(UdpSocket socket, const UdpEndpoint& board) const {
    const auto ec = socket->connect(board);
    if (!ec) return socket;
    logging::emit(Level::Error, kLogTarget, spans_.current(), "Failed to connect UDP due to: " + os_error_debug(ec));
    return nullptr;
  }

  bool bound_to(const UdpEndpoint& receiver) const {
    const UdpSocket* open = connection_ ? connection_->udp() : nullptr;
    return open != nullptr && receiver.port() != 0 && (*open)->local_endpoint() == receiver;
  }

  // The new link reads the open link's socket under a descriptor of its own,
  // got before the open link goes: with none to be had, the open link stays.
  // The port stays bound all along, and the socket's queue is the new link's:
  // what the old reader had read goes into the raw stream first, nothing is
  // taken off the socket after it. With the same board the byte stream goes
  // on through the same socket, which is connected to it already: the old
  // reader just ends, its last bytes in the stream, and the new one reads on
  // from there, with no mark between them (nothing was lost). Another board's
  // link ends as at any replacement, its reader handing over what the socket
  // holds first, and what the old board sent after that goes with its link,
  // counted.
  asio::awaitable<UdpSocket> take_over_port(const UdpEndpoint& receiver, const UdpEndpoint& board,
                                            std::source_location at) {
    const UdpSocket open = *connection_->udp();
    auto taken = UdpLinkSocket::take_over(*open);
    if (!taken) {
      take_over_failed(receiver, taken.error(), at);
      co_return nullptr;
    }
    boost::system::error_code ignored;
    const bool same_board = open->remote_endpoint(ignored) == board;
    debug("Dropping existing connection in order to connect UDP", at);
    if (same_board) outlet_->hand_on();
    const bool ended = co_await release(same_board ? Release::Cancel : Release::HandOver, Unread::TakenOver);
    if (ended && same_board) co_return std::move(*taken);
    if (ended) {
      UdpSocket socket = connected(std::move(*taken), board);
      if (socket) count_unread(socket->discard_queued(&board));
      co_return socket;
    }
    // The old reader still receives on the socket: a second one beside it
    // would share the board's datagrams with it.
    (*taken)->close();
    logging::emit(Level::Error, kLogTarget, spans_.current(),
                  fmt::format("The reader of the dropped link did not let go of the UDP socket bound to {} in time; "
                              "the link that was bound there has been dropped",
                              endpoint_text(receiver)),
                  {}, at);
    co_return nullptr;
  }

  void take_over_failed(const UdpEndpoint& receiver, const boost::system::error_code& ec,
                        std::source_location at) const {
    logging::emit(Level::Error, kLogTarget, spans_.current(),
                  fmt::format("Failed to take over the UDP socket bound to {} due to: {}; the open link stays",
                              endpoint_text(receiver), os_error_debug(ec)),
                  {}, at);
  }

  // The reply's text is the error kind's alone: the line says why.
  void bind_failed(const UdpEndpoint& receiver, const boost::system::error_code& ec, std::string_view open_link,
                   std::source_location at) const {
    logging::emit(Level::Error, kLogTarget, spans_.current(),
                  fmt::format("Failed to bind UDP socket to {} due to: {}{}", endpoint_text(receiver),
                              os_error_debug(ec), open_link),
                  {}, at);
  }

  enum class Release : std::uint8_t { HandOver, Cancel };
  // What becomes of the datagrams still queued on a dropped UDP link's socket:
  // dropped with it and counted, or left for the link that took the socket over.
  enum class Unread : std::uint8_t { Counted, TakenOver };

  // A device reader ends on its own when its device fails (the line hung up,
  // the device was unplugged): nothing reads the link and nothing can be
  // written on it any more, so no command finds it open. A UDP reader ends on
  // a malformed datagram or a socket error, but its socket still carries
  // commands, so that link stays.
  asio::awaitable<void> drop_if_reader_ended() {
    if (!connection_ || connection_->udp() != nullptr || !reader_.done()) co_return;
    logging::emit(Level::Warn, kLogTarget, spans_.own(), "The board reader has ended; dropping the connection");
    (void)co_await release();
  }

  // Drops the link and its reader: true once the reader has ended (a UDP
  // link's port is free then), false when it did not within its limit. To
  // hand over, a UDP reader drains as at a stop: what its socket holds goes
  // into the raw stream first.
  asio::awaitable<bool> release(Release how = Release::HandOver, Unread unread = Unread::Counted) {
    const bool drains = how == Release::HandOver &&
                        reader_.drain(places_.limits.stop_drain, board_reader::UdpReaderControl::Occasion::DroppedLink);
    // A device reader ends at its keep-alive test; a UDP reader that drains
    // must not end at it before its socket is empty.
    if (!drains) {
      keep_alive_.reset();
      reader_.cancel();
    }
    ReaderHandle reader = std::exchange(reader_, ReaderHandle());
    const auto limit = drains ? places_.limits.stop_drain + kDrainSlack : places_.limits.reader_end;
    const bool ended = co_await reader.wait_for_end(limit);
    keep_alive_.reset();
    end_in_stream(ended);
    if (!connection_) co_return ended;
    Connection dropped = std::move(*connection_);
    connection_.reset();
    // Copies handed out (to the answer worker, to a request) would keep the
    // socket and its port; with its reader gone, nobody receives on it.
    if (ended && dropped.udp() != nullptr && unread == Unread::Counted) close_counting_unread(**dropped.udp());
    if (ended && dropped.udp() != nullptr && unread == Unread::TakenOver) (*dropped.udp())->close();
    // Copies handed out keep a device open until they go.
    co_await Connection::release(std::move(dropped));
    co_return ended;
  }

  // Datagrams that came after the reader's last receive go with the socket:
  // they reached the server, so they are counted.
  void close_counting_unread(kestrova_srv::connection::UdpLinkSocket& socket) const {
    const auto unread = socket.discard_queued();
    socket.close();
    count_unread(unread);
  }

  void count_unread(const kestrova_srv::connection::UdpLinkSocket::Unread& unread) const {
    if (unread.datagrams == 0) return;
    logging::emit(Level::Warn, kLogTarget, spans_.own(),
                  fmt::format("Dropping {} datagrams ({} bytes) that reached the board link's socket after its "
                              "reader had ended",
                              unread.datagrams, unread.bytes),
                  {{"bytes_dropped", std::to_string(unread.bytes)}});
  }

  // The kernel may grant less than was asked for: an unprivileged process gets
  // at most net.core.rmem_max, and at high rates the board's datagrams then
  // overflow the buffer while the reader waits for a core.
  void report_receive_buffer(const UdpLinkSocket& socket, std::source_location at) const {
    const std::size_t granted = socket.receive_buffer_size();
    const std::size_t asked = 2 * static_cast<std::size_t>(kReceiveBufferRequest);  // as the kernel counts it
    debug(fmt::format("UDP receive buffer: {} bytes (asked for {})", granted, kReceiveBufferRequest), at);
    if (granted >= asked) return;
    logging::emit(Level::Warn, kLogTarget, spans_.current(),
                  fmt::format("UDP receive buffer is {} bytes, less than the {} asked for: at high rates the "
                              "board's datagrams may be dropped. Run the server with CAP_NET_ADMIN or raise "
                              "net.core.rmem_max to {} (sysctl -w net.core.rmem_max={})",
                              granted, asked, kReceiveBufferRequest, kReceiveBufferRequest),
                  {}, at);
  }

  // The link's end is marked in the raw stream here at the latest (its reader
  // marks it as it ends): the package worker drops the package it leaves
  // unfinished, and a reader that has not ended yet puts nothing after the
  // mark. A link handed on whose reader has ended leaves no mark.
  void end_in_stream(bool reader_ended = false) {
    if (auto outlet = std::exchange(outlet_, nullptr)) outlet->drop(reader_ended);
  }

  Reply attach(Connection connection) {
    keep_alive_ = board_reader::make_keep_alive();
    outlet_ = std::make_shared<LinkOutlet>(from_board_tx_);
    reader_ = board_reader::run_reader_impl(connection, outlet_, keep_alive_, *places_.threads, spans_.own(),
                                            places_.limits.udp_gather_pause, spans_.current());
    connection_ = std::move(connection);
    return none();
  }

  // The line names the caller's place in the source, not this helper's.
  void debug(std::string_view text, std::source_location at = std::source_location::current()) const {
    logging::emit(Level::Debug, kLogTarget, spans_.current(), text, {}, at);
  }

  runtime::Sender<runtime::RawItem> from_board_tx_;
  LinkPlaces places_;
  RequestSpan spans_;  // own: the board's road (readers, lost datagrams)
  std::optional<Connection> connection_;
  ReaderHandle reader_;
  KeepAlive keep_alive_;
  std::shared_ptr<LinkOutlet> outlet_;
};

}  // namespace

asio::awaitable<void> run_connection_task_controller(runtime::Receiver<WorkerCommand<CommandInner>> command_rx,
                                                     runtime::Sender<WorkerResponse<Reply>> response_tx,
                                                     runtime::Sender<runtime::RawItem> from_board_tx, LinkPlaces places,
                                                     logging::Span parent) {
  LinkOwner owner(std::move(from_board_tx), std::move(places),
                  logging::Span(kLogTarget, "run_connection_task_controller", {}, parent));
  auto carry_out = [&owner](CommandInner command, logging::Span origin) {
    return owner.carry_out(std::move(command), std::move(origin));
  };
  auto is_stop = [](const CommandInner& command) { return std::holds_alternative<Stop>(command); };
  std::exception_ptr failure;  // a cancellation that came while a command was carried out
  try {
    (void)co_await run_controller<CommandInner, Reply>(std::move(command_rx), std::move(response_tx), carry_out,
                                                       is_stop);
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled task may still wait for its reader to end, within that wait's own limit.
  co_await asio::this_coro::reset_cancellation_state();
  co_await owner.end();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kestrova_srv::workers::connection
