/*
 * Guards a link's sender of the raw stream with a mutex, so the reader thread and other holders
 * can share it. send refuses with LinkEnded once the sender has been reset, and with NoReceiver
 * when the channel send fails. close and drop both send a link-end marker and then reset the
 * sender, after which every send reports LinkEnded. Once the outlet is handed on, close does
 * nothing at all, while drop still resets the sender and leaves out the marker only when the
 * reader has ended.
 */
#include "board_reader/link_outlet.hpp"

#include <fmt/format.h>

#include <string>

#include "board_reader/log.hpp"

namespace kestrova_srv::board_reader {

common::Status<LinkOutlet::Refusal> LinkOutlet::send(Bytes chunk, RawItem::Clock::time_point arrival) {
  const std::lock_guard lock(mutex_);
  if (!tx_) return common::Err{Refusal::LinkEnded};
  if (!tx_.send(RawItem(std::move(chunk), arrival))) return common::Err{Refusal::NoReceiver};
  return {};
}

void LinkOutlet::close() {
  const std::lock_guard lock(mutex_);
  // A handed-on outlet keeps its sender open and writes no marker, so the stream reads on without
  // an end in it.
  if (!tx_ || handed_on_) return;
  (void)tx_.send(RawItem::link_end());
  tx_.reset();
}

void LinkOutlet::hand_on() {
  const std::lock_guard lock(mutex_);
  handed_on_ = true;
}

void LinkOutlet::drop(bool reader_ended) {
  const std::lock_guard lock(mutex_);
  if (!tx_) return;
  // Not handed on: the marker is sent. Handed on, with the reader still running: the marker is
  // sent. Handed on, with the reader ended: no marker. In every case the sender is reset.
  if (!handed_on_ || !reader_ended) (void)tx_.send(RawItem::link_end());
  tx_.reset();
}

bool LinkOutlet::receivers_gone() const {
  const std::lock_guard lock(mutex_);
  return tx_.receivers_gone();
}

std::string LinkOutlet::debug() const {
  const std::lock_guard lock(mutex_);
  return fmt::format("Sender {{ queued: {}, receivers_gone: {} }}", tx_.stats().depth, tx_.receivers_gone());
}

void report_refused(LinkOutlet::Refusal refusal, std::size_t bytes, const logging::Span& span,
                    std::string_view no_receiver, std::source_location at) {
  // A missing receiver goes out at DEBUG with the caller's own text; any other refusal goes out at
  // WARN with the number of bytes dropped.
  if (refusal == LinkOutlet::Refusal::NoReceiver) {
    logging::emit(logging::Level::Debug, kLogTarget, span, no_receiver, {}, at);
    return;
  }
  logging::emit(logging::Level::Warn, kLogTarget, span,
                fmt::format("Dropping {} bytes that the reader of a board link read after the link had ended", bytes),
                {{"bytes_dropped", std::to_string(bytes)}}, at);
}

}  // namespace kestrova_srv::board_reader
