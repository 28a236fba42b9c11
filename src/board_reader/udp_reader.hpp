// The reading thread of a UDP link: it sleeps in the kernel until datagrams
// come, takes them off the socket in batches and pours their stream bytes into
// the raw stream.
//
// Each open link has a thread of its own (boards are few), so a board that
// sends steadily holds nothing but its own reader: another link's reading and
// every link's commands (plain sends, board_reader never touches them) go on
// beside it. While no datagram comes the thread sleeps without a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "board_reader/keep_alive.hpp"
#include "board_reader/link_outlet.hpp"
#include "board_reader/raw_stream.hpp"
#include "logging/logging.hpp"

namespace kestrova_srv::board_reader {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kUdpHeaderSize = 16;
// The largest datagram fits: a longer one than the board's usual must never be
// cut, since the byte stream after it would shift.
inline constexpr std::size_t kUdpBufferSize = 64 * 1024;
// While a board's datagrams trickle in (a drain of the socket took less than
// kUdpTrickleBytes), the reader pauses this long before its next drain, so
// that the datagrams gather in the socket's buffer and leave as one chunk: the
// reader and the stages behind it then wake once per pause instead of once per
// datagram. A drain that took more (above about 250 MB/s) is followed by none,
// and the socket's buffer holds many pauses' worth of the rates that pause.
inline constexpr Clock::duration kUdpGatherPause = std::chrono::milliseconds(1);
inline constexpr std::size_t kUdpTrickleBytes = 256 * 1024;

// What the owner of a UDP reader asks of it, from any thread. The reader sees
// a request at once, also in its sleep.
class UdpReaderControl {
 public:
  enum class Request : int { Read, Drain, Cancel };
  // What a drain is for: the line that counts what its time limit cuts off says so.
  enum class Occasion : int { Stop, DroppedLink };

  UdpReaderControl();
  ~UdpReaderControl();
  UdpReaderControl(const UdpReaderControl&) = delete;
  UdpReaderControl& operator=(const UdpReaderControl&) = delete;

  // End at once, quietly.
  void cancel();
  // Take no new datagrams: hand over what the socket holds, then end. Past
  // `deadline` what is left is counted and dropped.
  void drain(Clock::time_point deadline, Occasion occasion = Occasion::Stop);

  Request request() const { return request_.load(std::memory_order_acquire); }
  Clock::time_point deadline() const { return Clock::time_point(Clock::duration(deadline_.load())); }
  Occasion occasion() const { return occasion_.load(); }

  // The reader's side: what to wait on for a request (-1 when no eventfd could
  // be had; the reader then looks every kNoWakeLook), and emptying it.
  int wake_fd() const { return wake_fd_; }
  void clear_wake() const;

  static constexpr std::chrono::milliseconds kNoWakeLook{20};

 private:
  void ask(Request request);

  std::atomic<Request> request_ = Request::Read;
  std::atomic<Clock::rep> deadline_ = 0;
  std::atomic<Occasion> occasion_ = Occasion::Stop;
  int wake_fd_ = -1;
};

// Reads the UDP link `connection` on the calling thread, forwarding through
// `outlet`, until it fails, the raw stream has no receiver left (or the link
// has ended), its keep-alive is gone (after the next datagram) or `control`
// ends it. While datagrams trickle in (a drain of the
// socket took less than kUdpTrickleBytes), it sleeps `gather_pause` between
// drains, so that they leave as one chunk: one wake-up of the stages behind it
// per pause instead of one per datagram. Its lines lie in `span`.
void run_udp_reader(Connection connection, std::shared_ptr<const UdpReaderControl> control,
                    std::shared_ptr<LinkOutlet> outlet, KeepAliveWatch keep_alive, const logging::Span& span,
                    Clock::duration gather_pause);

}  // namespace kestrova_srv::board_reader
