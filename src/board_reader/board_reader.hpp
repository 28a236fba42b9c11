// The board reader: pours the bytes of the open link into the raw-stream channel
// until the link fails, the channel has no receiver left, or the reader is no
// longer wanted (its keep-alive is dropped; a UDP reader also when cancelled).
// However it ends, it marks the link's end in the raw stream, unless the link
// was handed on to the next one, which reads on in the same byte stream
// (link_outlet.hpp).
//
// Every reader runs on a thread of its own, so that no link's traffic can hold
// up another link's reading or any link's commands. A UDP reader sleeps in the
// kernel until datagrams come (udp_reader.hpp) and ends at once when cancelled;
// a serial, D2XX or D3XX reader waits on its device and ends at its next
// keep-alive test, at most one read after the keep-alive is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "board_reader/keep_alive.hpp"
#include "board_reader/link_outlet.hpp"
#include "board_reader/raw_stream.hpp"
#include "board_reader/udp_reader.hpp"
#include "logging/logging.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread_registry.hpp"

namespace kestrova_srv::board_reader {

inline constexpr std::size_t kDeviceBufferSize = 4096;

// The running reader of one link.
class ReaderHandle {
 public:
  ReaderHandle() = default;  // no reader: it has ended
  ReaderHandle(runtime::ThreadHandle thread, std::shared_ptr<UdpReaderControl> control)
      : thread_(std::move(thread)), control_(std::move(control)) {}

  // Ends a UDP reader at once, quietly; a device reader only ever ends through
  // its keep-alive or its channel.
  void cancel() const {
    if (control_) control_->cancel();
  }

  // A UDP reader takes no new datagrams: it hands over what its socket holds,
  // then ends; at `limit` it drops what is left and counts it in an ERROR
  // line that names the `occasion`. False for a device reader, which has
  // nothing of the kind.
  bool drain(std::chrono::steady_clock::duration limit,
             UdpReaderControl::Occasion occasion = UdpReaderControl::Occasion::Stop) const {
    if (!control_) return false;
    control_->drain(std::chrono::steady_clock::now() + limit, occasion);
    return true;
  }

  bool done() const { return thread_.finished(); }

  // True once the reader has ended (and let go of its copy of the link), false
  // when `limit` passed first.
  boost::asio::awaitable<bool> wait_for_end(std::chrono::steady_clock::duration limit) const;

 private:
  runtime::ThreadHandle thread_;
  std::shared_ptr<UdpReaderControl> control_;  // a UDP reader's only
};

// Starts the reader of `connection` on a thread of `threads`, sending through
// `outlet`, which it closes as it ends. The reader lies in an INFO span
// `run_reader_impl` inside `parent`. A UDP reader pauses `udp_gather_pause`
// between drains while datagrams trickle in (zero: never). `origin`: the span
// of the request that opened the link, whose limit of lines the line of the
// reader's start goes through (those of its road do not).
ReaderHandle run_reader_impl(Connection connection, std::shared_ptr<LinkOutlet> outlet, KeepAliveWatch keep_alive,
                             runtime::ThreadRegistry& threads, const logging::Span& parent,
                             std::chrono::steady_clock::duration udp_gather_pause = kUdpGatherPause,
                             const logging::Span& origin = {});

}  // namespace kestrova_srv::board_reader
