// One link's way into the raw stream.
//
// A link's end is marked in the raw stream (runtime/raw_stream.hpp) once, by
// whoever ends the link first: its reader as it ends (the device went, the
// link failed, it was told to), or the connection worker as it drops the link.
// The mark passes the stream's cap, whatever room is left, so that no link's
// bytes are taken for the next one's. Nothing of the link enters the stream
// after the mark, so a reader that outlives its link (a device read that did
// not come back in time) cannot put its bytes behind the next link's; what it
// read then is counted and dropped.
//
// A link whose byte stream goes on in the next link's (the same board through
// the same socket) is handed on: nothing was lost, so no mark goes between
// the two, and the package worker cuts on across the switch as if nothing
// happened. Whether the next link reads on where this one's reader stopped is
// known only once that reader has ended, so its owner says it then, and the
// reader leaves the stream to it: a reader given up on still reading is not
// read on from, and that end is marked.
//
// Shared by the link's reader and the connection worker, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "board_reader/raw_stream.hpp"
#include "common/result.hpp"
#include "logging/logging.hpp"
#include "runtime/channel.hpp"

namespace kestrova_srv::board_reader {

class LinkOutlet {
 public:
  enum class Refusal : std::uint8_t {
    LinkEnded,   // the link's end is marked already
    NoReceiver,  // nobody takes the raw stream any more
  };

  explicit LinkOutlet(runtime::Sender<RawItem> tx) : tx_(std::move(tx)) {}
  LinkOutlet(const LinkOutlet&) = delete;
  LinkOutlet& operator=(const LinkOutlet&) = delete;

  // Sends one chunk of the link's bytes (never an empty one: it would say
  // nothing), received at `arrival`.
  common::Status<Refusal> send(Bytes chunk, RawItem::Clock::time_point arrival);

  // The reader's end: marks the link's end in the raw stream, once, and lets
  // go of the stream. The reader of a link handed on leaves both to the owner.
  void close();

  // The next link is to read on in the same byte stream. Called before the
  // link's reader is ended, since the reader closes the outlet as it ends.
  void hand_on();

  // The owner's end of the link, once it dropped it: a link handed on whose
  // reader has ended lets go of the stream with no mark; any other end is
  // marked, unless its reader marked it already.
  void drop(bool reader_ended);

  // Whether nothing sent from here can reach anyone any more.
  bool receivers_gone() const;

  // "Sender { queued: 3, receivers_gone: false }": the raw stream as the outlet sees it.
  std::string debug() const;

 private:
  mutable std::mutex mutex_;
  runtime::Sender<RawItem> tx_;  // empty once the link has ended
  bool handed_on_ = false;
};

// The reader's line for a chunk the outlet refused: DEBUG `no_receiver` when
// nobody takes the stream; a WARN that counts the `bytes` read after the
// link's end.
void report_refused(LinkOutlet::Refusal refusal, std::size_t bytes, const logging::Span& span,
                    std::string_view no_receiver, std::source_location at = std::source_location::current());

}  // namespace kestrova_srv::board_reader
