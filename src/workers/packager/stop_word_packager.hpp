// The buffer of the default loop: raw chunks go in, each pass cuts out every
// package that the bytes received so far complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "logging/logging.hpp"
#include "runtime/raw_stream.hpp"
#include "velloc/acquisition/chunk.hpp"
#include "workers/packager/cut_cause.hpp"
#include "workers/packager/leftover.hpp"
#include "workers/packager/packager_config.hpp"
#include "workers/packager/packages.hpp"

namespace kestrova_srv::workers::packager {

// No package longer than a chunk can be stored.
inline constexpr std::size_t kDefaultPackageCapacity = velloc::acquisition::chunk::kDefaultCapacity;

// What a clear threw away: its bytes and the events among them.
struct ClearCount {
  std::size_t bytes = 0;
  std::size_t events = 0;
};

// Owned by one loop; not shared between threads.
class StopWordPackager {
 public:
  // `span` is the loop's span, for the WARN of a dropped buffer.
  explicit StopWordPackager(PackagerConfig config, std::size_t capacity = kDefaultPackageCapacity,
                            logging::Span span = {});

  // Appends the bytes of one raw chunk.
  void append(std::span<const std::uint8_t> chunk);

  // One pass over the buffer: every package it completes, cut out and removed.
  // The bytes after the last stop word stay and begin the next package. When
  // they exceed the capacity they are dropped with a WARN: that package could
  // never be stored, and keeping it would grow the buffer without limit.
  Packages cut();
  // The same pass, its packages appended to `out`'s lists. With two non-empty
  // stop words, cutting after each chunk gives the same packages as one cut
  // after many chunks.
  void cut_into(Packages& out);
  // The same pass, its answers appended to `answers` and its events to `events`.
  void cut_into(std::vector<Package>& answers, EventBatch& events);

  bool empty() const { return head_ == buffer_.size(); }
  // Bytes buffered and not yet cut.
  std::size_t size() const { return buffer_.size() - head_; }
  std::span<const std::uint8_t> unfinished() const { return {buffer_.data() + head_, size()}; }
  const PackagerConfig& config() const { return config_; }

  // A change of data format (leftover.hpp). The loop before it hands over what
  // `leave` gives; the loop after it begins with `adopt`. The package a change
  // of stop words cut is not among those that the cuts give: once its rest has
  // come, `take_cut_package` gives it (its bytes from before the change on),
  // for its owner to drop and count.
  Leftover leave(const PackagerConfig& next);
  void adopt(Leftover& leftover);
  // Whether a change to `next` cuts a package: stop words that differ, with
  // bytes buffered or the rest of a package cut earlier still to come.
  bool cut_by(const PackagerConfig& next) const {
    return cutting() || (!config_.same_stop_words(next) && !empty());
  }
  // The rest of a cut package is still to come: the buffer is all of it.
  bool cutting() const { return break_ == Break::Rest; }
  // The stream breaks after the bytes buffered (chunks were dropped): the
  // package they begin is cut.
  void mark_cut() {
    settle();
    if (!cutting()) cut_cause_ = CutCause::FormatChange;
    break_ = Break::Rest;
  }
  // A gap in the raw stream follows the bytes buffered: they are dropped,
  // counted with the cut package, which the first stop word after the gap
  // that can end it ends (packages.hpp, `rest_end`); no stop word is found
  // across the gap.
  void break_at_gap();

  // What a clear throws away, told piece by piece to its owner's tally, which
  // gives the events each piece counts for.
  enum class Thrown : std::uint8_t {
    Event,  // an event package, whole
    Head,   // the package in flight where the stream ended (a link's end, the clear), no longer an answer
    // The package in flight where the clear ended the stream, too short yet to
    // tell from an answer: told last, counted only when the bytes after the
    // clear show it an event (they end it too soon to be cut as one).
    ShortHead,
    Cut,    // the event that a gap cut (its bytes, as far as they came)
    Break,  // the stream broke (a link's end, a gap): what follows belongs to nothing before
    Chunk,  // a chunk of the queue begins (its bytes): the pieces told after it end in it or later
  };
  using Tally = std::function<std::size_t(Thrown, std::span<const std::uint8_t>)>;
  // Each piece but a break or a chunk's start is one event.
  static std::size_t count_events(Thrown piece, std::span<const std::uint8_t> bytes);
  // A clear: the bytes buffered and the `queued` items behind them are thrown
  // away, and the bytes that come next are cut afresh. One WARN line counts
  // them, with `also` (what its owner threw away with them), and the events
  // that `tally` finds among them. When they end in the start of a stop word
  // that would have ended the package in flight, or in the head of a package,
  // the line waits for the next bytes: those that complete that word, or the
  // rest of that package when it is an event too short to be cut as one, are
  // thrown away too. A clear while an earlier one waits so leaves it the bytes that came
  // since: they go with that one as they would have, and while they are too
  // few to tell, none of them is thrown away (a clear that throws nothing
  // away leaves the wait as it is).
  void clear(const std::deque<runtime::RawItem>& queued, const Tally& tally = count_events, ClearCount also = {});
  // No byte will follow the ones buffered in this stream (it ends, breaks or
  // is handed over to other stop words): a stop word that a clear split, or
  // the rest of an event it cut, that the bytes buffered do not complete stays
  // incomplete, and the clear's line is written now.
  void settle();

  CutCause cut_cause() const { return cut_cause_; }
  std::optional<Package> take_cut_package();
  // The buffer's bytes, taken out: the buffer is empty and cuts nothing more.
  Package take_unfinished();
  // The same, the bytes dropped (the stream ended), and with them what is
  // kept of a package that a change cut.
  void discard_unfinished();
  // Bytes of the cut event dropped already, outside the buffer.
  void add_cut_bytes(std::size_t bytes) { cut_bytes_ += bytes; }
  std::size_t take_cut_bytes() { return std::exchange(cut_bytes_, 0); }
  // Whether, since the last call, a clear's wait ended by throwing away bytes
  // that came after it (the rest of a stop word it split, or of an event whose
  // head it threw away): what is cut next begins after them.
  bool take_clear_rest() { return std::exchange(clear_rest_taken_, false); }
  // Whether the packages of the last cut begin with an event: no answer came
  // ahead of it.
  bool cut_begins_with_event() const {
    return !locations_.event_locations.empty() && locations_.event_locations.front().start == 0;
  }

 private:
  // Where the cut of the stream stands: on as usual; after a break, waiting
  // for the rest of the package it cut (`Rest`) or for the bytes that may
  // complete a stop word that a clear split or end the event it cut (`Word`,
  // held_clear_).
  enum class Break : std::uint8_t { None, Rest, Word };

  std::span<const std::uint8_t> live() const { return unfinished(); }
  // Locates the packages of the live bytes, hands them to `append`, then drops them.
  template <class Append>
  void cut_with(const Append& append);
  // Goes past the break once the bytes that end it have come; false until then.
  bool resume();
  bool take_rest();
  bool complete_word();
  // How many of the bytes buffered go with the clear whose line is held; none
  // while they are too few to tell.
  std::optional<std::size_t> held_rest() const;
  // The held line, with the `rest` of the bytes buffered that go with it.
  void end_wait(std::size_t rest);
  void throw_chunk(std::span<const std::uint8_t> chunk, const Tally& tally, ClearCount& count);
  // The packages that the bytes buffered complete, counted as thrown away.
  void throw_buffered(const Tally& tally, ClearCount& count);
  std::size_t end_in_flight(const Tally& tally);
  void hold_word_start(ClearCount count, const Tally& tally);
  void clear_buffer();
  void drop_overlong();

  PackagerConfig config_;
  std::size_t capacity_;
  logging::Span span_;
  // Cut packages leave from the front by moving head_; the dead front is
  // reclaimed on a later append, once it is at least as long as what is live, so
  // each byte is moved a bounded number of times.
  std::vector<std::uint8_t> buffer_;
  std::size_t head_ = 0;
  // The live length right after the previous cut.
  std::size_t start_index_ = 0;
  PackageLocations locations_;
  Break break_ = Break::None;
  CutCause cut_cause_ = CutCause::FormatChange;
  std::optional<Package> cut_package_;
  std::size_t cut_bytes_ = 0;
  std::optional<HeldClear> held_clear_;
  bool clear_rest_taken_ = false;
};

}  // namespace kestrova_srv::workers::packager
