// One accepted connection and how the listener steers it. Private to this folder.
//
// Every wait on the client has one deadline, moved as the wait begins and
// checked by the listener's ticker (see server.cpp), so that no wait arms and
// cancels a timer of its own. A passed deadline is acted on here, on the
// socket's strand, where it is checked again against the connection's state.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>

#include "web_api/http/server.hpp"
#include "web_api/http/transfer_rate.hpp"

namespace kestrova_srv::web_api::http::detail {

using Clock = std::chrono::steady_clock;
using Ticks = Clock::rep;
inline constexpr Ticks kNever = std::numeric_limits<Ticks>::max();

inline Ticks ticks(Clock::time_point at) { return at.time_since_epoch().count(); }
inline Ticks ticks_now() { return ticks(Clock::now()); }

// `limit` after `from`, or kNever when that lies beyond what the clock holds.
Ticks ticks_after(Ticks from, std::chrono::milliseconds limit);

// What a connection waits for from its client.
enum class Wait : std::uint8_t {
  FirstHead,  // its first request's head
  Idle,       // the next request on a keep-alive connection
  Head,       // the rest of a later request's head
  Body,       // more of the body a handler asked for
  Reply,      // room to send more of the reply
  Linger,     // the end of what the client still sends after the last reply
  Nothing,    // the handler is at work: no limit of the connection's own
};

// How long a newcomer has to send its first head before it may be shed: a
// client sends its head as soon as it has connected, and the newest
// connection must not lose its place to the next one before that.
inline constexpr std::chrono::milliseconds kNewcomerGrace{1000};

// Whether a connection in this wait may give up its place, to a newcomer or
// to a request that needs files: only one that waits on its client, never one
// whose handler is at work (a body or reply, only while it moves slower than
// its least rate).
bool may_be_shed(Wait wait);

struct SessionControl {
  // `refused`: the connection came with the budget spent and no place to be had; it
  // is answered 503 at once and closed.
  SessionControl(boost::asio::ip::tcp::socket s, boost::asio::ip::tcp::endpoint from, bool refused);

  boost::asio::ip::tcp::socket socket;
  const boost::asio::ip::tcp::endpoint peer;
  const bool refused;
  const Ticks opened;                       // when it was accepted
  boost::asio::cancellation_signal cancel;  // bound to the session task

  // Written on the socket's strand, read by the listener.
  std::atomic<Wait> wait{Wait::FirstHead};
  std::atomic<Ticks> deadline{kNever};       // when the current wait must have ended
  std::atomic<Ticks> last_progress{0};       // when bytes last moved either way
  std::atomic<std::uint32_t> transfer{0};    // odd while a body or a reply moves
  std::atomic<std::uint64_t> moved{0};       // bytes of bodies and replies so far
  std::atomic<std::uint32_t> fell_short{0};  // the transfer that the rate rule ended
  std::atomic<bool> check_posted{false};     // a deadline check is on its way here

  // On the socket's strand only.
  bool closing = false;  // no further request is read on this connection
  // The connection ends: a limit cut a wait short, or it was shed or
  // refused. What it still sends goes out under a short limit.
  bool expired = false;
  bool replying = false;  // the transfer that moves is a reply, not a body
  // The server's stop closed it by force: the cancellation that its waits
  // throw from then on is the stop, not a failure of the connection.
  bool stopped = false;
  RateWindow rate;

  // On the listener's strand only: when the ticker began the current
  // transfer's rate window.
  struct Window {
    Ticks start = 0;
    std::uint32_t transfer = 0;
  } window;
  bool shed = false;  // picked to give up its place; its end is awaited

  // Graceful: an idle connection closes now, a busy one after its reply.
  void close_when_idle();
  // The server stops: cancels the session task where it waits and closes the socket.
  void force_close();
  // Acts on a deadline that the listener saw pass, if it still has.
  void enforce_deadline();
  // Ends the current wait on the client now; a body cut short is answered
  // 408 where the connection can still take it.
  void expire();
  // The ticker ended a rate window of `transfer`: when its client fell short
  // of `least` bytes over it, the transfer ends as a limit would end it
  // (`patience`: how long losses on the way excuse it; see transfer_rate.hpp).
  void end_rate_window(std::uint32_t transfer, std::uint64_t least, std::chrono::milliseconds patience);
  // Picked to make room for a newcomer or for the files of a request: a
  // connection that waits on its client closes now, one whose handler is at
  // work after its reply.
  void give_up_place();
  // Something was thrown while the connection was served: an ERROR in its
  // span, and the connection closes. The service goes on. A connection that
  // the server's stop cancelled has not failed, and writes no line.
  void fail(std::exception_ptr failure);
};

// Reads requests from the connection and answers them through `service` until
// the peer or the server ends the connection. Bodies that the service reads
// whole are charged to `bodies`.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<SessionControl> session,
                                              std::shared_ptr<const Service> service, ServerOptions options,
                                              std::shared_ptr<BodyBudget> bodies);

}  // namespace kestrova_srv::web_api::http::detail
