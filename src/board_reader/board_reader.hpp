// The board reader: pours the bytes of the open link into the raw-stream channel
// until the link fails, the channel has no receiver left, or the reader is no
// longer wanted (its keep-alive is dropped; a UDP reader also when cancelled).
//
// A UDP reader is a task on the socket's own strand, where every other operation
// on that socket starts too. A serial, D2XX or D3XX reader runs on a thread of
// its own, since its loop waits on the device, and ends at its next keep-alive
// test, at most one read after the keep-alive is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "board_reader/keep_alive.hpp"
#include "board_reader/raw_stream.hpp"
#include "logging/logging.hpp"
#include "runtime/channel.hpp"
#include "runtime/task_handle.hpp"
#include "runtime/thread_registry.hpp"

namespace kestrova_srv::board_reader {

inline constexpr std::size_t kUdpHeaderSize = 16;
// The largest datagram fits: a longer one than the board's usual must never be
// cut, since the byte stream after it would shift.
inline constexpr std::size_t kUdpBufferSize = 64 * 1024;
inline constexpr std::size_t kDeviceBufferSize = 4096;
// While a board's datagrams trickle in (a drain of the socket took less than
// kUdpTrickleBytes), the UDP reader pauses this long before its next drain, so
// that the datagrams gather in the socket's buffer and leave as one chunk: the
// reader and the stages behind it then wake once per pause instead of once per
// datagram. A drain that took more (above about 250 MB/s) is followed by none,
// and the socket's buffer holds many pauses' worth of the rates that pause.
inline constexpr std::chrono::steady_clock::duration kUdpGatherPause = std::chrono::milliseconds(1);
inline constexpr std::size_t kUdpTrickleBytes = 256 * 1024;

// The running reader of one link.
class ReaderHandle {
 public:
  ReaderHandle() = default;  // no reader: it has ended
  explicit ReaderHandle(runtime::TaskHandle task) : task_(std::move(task)) {}
  explicit ReaderHandle(runtime::ThreadHandle thread) : thread_(std::move(thread)) {}

  // Ends a UDP reader at its pending receive, quietly; a device reader only
  // ever ends through its keep-alive or its channel.
  void cancel() const { task_.cancel(); }

  bool done() const { return task_.done() && thread_.finished(); }

  // True once the reader has ended (and let go of its copy of the link), false
  // when `limit` passed first.
  boost::asio::awaitable<bool> wait_for_end(std::chrono::steady_clock::duration limit) const;

 private:
  runtime::TaskHandle task_;
  runtime::ThreadHandle thread_;
};

// Starts the reader of `connection`; a device reader's thread comes from
// `threads`. The reader lies in an INFO span `run_reader_impl` inside `parent`.
// A UDP reader pauses `udp_gather_pause` between drains while datagrams trickle
// in (zero: never).
ReaderHandle run_reader_impl(Connection connection, runtime::Sender<Bytes> from_board_tx, KeepAliveWatch keep_alive,
                             runtime::ThreadRegistry& threads, const logging::Span& parent,
                             std::chrono::steady_clock::duration udp_gather_pause = kUdpGatherPause);

}  // namespace kestrova_srv::board_reader
