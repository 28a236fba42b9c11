#include "workers/packager/stop_word_packager.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "workers/packager/log.hpp"

namespace kestrova_srv::workers::packager {

StopWordPackager::StopWordPackager(PackagerConfig config, std::size_t capacity, logging::Span span)
    : config_(std::move(config)), capacity_(capacity), span_(std::move(span)) {}

void StopWordPackager::append(std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) return;
  const std::size_t live_size = size();
  if (live_size == 0) {
    buffer_.clear();
    head_ = 0;
  } else if (head_ > 0 && (head_ >= live_size || buffer_.size() + chunk.size() > buffer_.capacity())) {
    std::memmove(buffer_.data(), buffer_.data() + head_, live_size);
    buffer_.resize(live_size);
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

Packages StopWordPackager::cut() {
  Packages out;
  cut_into(out);
  return out;
}

template <class Append>
void StopWordPackager::cut_with(const Append& append) {
  if (break_ != Break::None) [[unlikely]] {
    if (!resume()) {
      start_index_ = size();
      if (start_index_ > capacity_) drop_overlong();
      return;
    }
  }
  const auto data = live();
  package_locations_into(data, config_, start_index_, locations_);
  append(data, locations_);
  head_ += locations_.bytes_consumed;
  start_index_ = size();
  if (start_index_ > capacity_) drop_overlong();
}

void StopWordPackager::cut_into(Packages& out) {
  cut_with(
      [&](std::span<const std::uint8_t> data, const PackageLocations& found) { append_packages(data, found, out); });
}

void StopWordPackager::cut_into(std::vector<Package>& answers, EventBatch& events) {
  cut_with([&](std::span<const std::uint8_t> data, const PackageLocations& found) {
    append_packages(data, found, answers, events);
  });
}

bool StopWordPackager::resume() { return break_ == Break::Rest ? take_rest() : complete_word(); }

// The rest of the cut package ends where `rest_end` says: read by its length,
// a rest of unknown head would be taken for an answer or for the start of a
// package. What follows it is cut as a stream of its own.
bool StopWordPackager::take_rest() {
  const auto data = live();
  const std::size_t end = rest_end(data, config_, start_index_);
  if (end == 0) return false;
  cut_package_.emplace(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end));
  head_ += end;
  start_index_ = 0;
  break_ = Break::None;
  return true;
}

// The bytes that complete the stop word a clear split, or that end the event
// it cut too soon to be cut as one, are thrown away with what it threw away;
// the rest are new.
bool StopWordPackager::complete_word() {
  const auto rest = held_rest();
  if (!rest) return false;
  end_wait(*rest);
  return true;
}

std::optional<std::size_t> StopWordPackager::held_rest() const {
  const HeldClear& held = *held_clear_;
  auto rest = split_word_rest(held.word_start, held.head, live(), config_);
  if (rest && *rest == 0 && (held.event_head || held.head > 0)) rest = short_rest_end(live(), held.head, config_);
  return rest;
}

// The bytes buffered came before the stream's end: what they complete goes
// with the clear as it would have, and what they leave incomplete stays so.
void StopWordPackager::settle() {
  if (break_ != Break::Word) return;
  end_wait(held_rest().value_or(0));
}

// A head that may have been an answer's was an event's when the rest thrown
// away with it ends the package past an answer's length.
void StopWordPackager::end_wait(std::size_t rest) {
  const HeldClear held = std::move(*held_clear_);
  held_clear_.reset();
  head_ += rest;
  clear_rest_taken_ = clear_rest_taken_ || rest > 0;
  break_ = Break::None;
  start_index_ = 0;
  const bool event = rest > 0 && held.head + rest + config_.answer_stop_word.size() >
                                     kMaxAnswerLength + config_.event_stop_word.size();
  report_clear(span_, held.bytes + rest, held.events + (event ? held.head_events : 0));
}

std::optional<Package> StopWordPackager::take_cut_package() {
  if (!cut_package_) [[likely]]
    return std::nullopt;
  return std::exchange(cut_package_, std::nullopt);
}

Leftover StopWordPackager::leave(const PackagerConfig& next) {
  if (!config_.same_stop_words(next)) settle();
  Leftover out;
  out.unfinished_cut = cut_by(next);
  out.cut_cause = cutting() ? cut_cause_ : CutCause::FormatChange;
  out.cut_bytes = std::exchange(cut_bytes_, 0);
  out.held_clear = std::exchange(held_clear_, std::nullopt);
  out.unfinished = take_unfinished();
  return out;
}

Package StopWordPackager::take_unfinished() {
  const auto live_bytes = live();
  Package out(live_bytes.begin(), live_bytes.end());
  clear_buffer();
  return out;
}

void StopWordPackager::break_at_gap() {
  settle();
  cut_bytes_ += size();
  clear_buffer();
  break_ = Break::Rest;
  cut_cause_ = CutCause::Gap;
}

std::size_t StopWordPackager::count_events(Thrown piece, std::span<const std::uint8_t>) {
  return piece == Thrown::Break || piece == Thrown::Chunk ? 0 : 1;
}

// The bytes thrown away are cut as they would have been, by the same code, so
// that the events among them are told apart from the answers.
void StopWordPackager::clear(const std::deque<runtime::RawItem>& queued, const Tally& tally, ClearCount also) {
  // The bytes that the clear before this one waits for are the first it would
  // throw away: they go with that clear. While too few of them have come to
  // tell, this one throws none of them away (they may be the rest of the
  // event that one cut); so a clear that throws nothing away leaves that wait
  // as it is.
  auto item = queued.begin();
  bool resolved = false;
  while (break_ == Break::Word && !resolved && item != queued.end() && item->kind() == runtime::RawItem::Kind::Chunk) {
    also.events += tally(Thrown::Chunk, item->bytes());
    append((item++)->bytes());
    resolved = !empty() && complete_word();
  }
  if (break_ == Break::Word && item == queued.end() && also.bytes == 0 && also.events == 0) return;
  settle();
  ClearCount count = also;
  count.bytes += size() + std::exchange(cut_bytes_, 0);
  if (auto cut = std::exchange(cut_package_, std::nullopt)) {
    count.bytes += cut->size();
    count.events += tally(Thrown::Cut, *cut);
  }
  if (resolved) throw_buffered(tally, count);
  for (; item != queued.end(); ++item) {
    switch (item->kind()) {
      case runtime::RawItem::Kind::Chunk:
        count.events += tally(Thrown::Chunk, item->bytes());
        throw_chunk(item->bytes(), tally, count);
        break;
      case runtime::RawItem::Kind::LinkEnd:
        count.events += end_in_flight(tally);
        count.events += tally(Thrown::Break, {});
        clear_buffer();
        break;
      case runtime::RawItem::Kind::Gap:
        count.events += tally(Thrown::Break, {});
        clear_buffer();
        break_ = Break::Rest;
        break;
    }
  }
  count.events += end_in_flight(tally);
  hold_word_start(count, tally);
}

void StopWordPackager::throw_chunk(std::span<const std::uint8_t> chunk, const Tally& tally, ClearCount& count) {
  count.bytes += chunk.size();
  append(chunk);
  throw_buffered(tally, count);
}

void StopWordPackager::throw_buffered(const Tally& tally, ClearCount& count) {
  cut_with([&](std::span<const std::uint8_t> data, const PackageLocations& found) {
    for (const Range& r : found.event_locations)
      count.events += tally(Thrown::Event, data.subspan(r.start, r.end - r.start));
  });
  if (auto cut = std::exchange(cut_package_, std::nullopt)) count.events += tally(Thrown::Cut, *cut);
}

// The package in flight where the thrown-away stream ends: the rest of a cut
// one is its event; a head that may still end as an answer counts as none.
std::size_t StopWordPackager::end_in_flight(const Tally& tally) {
  if (cutting()) return tally(Thrown::Cut, live());
  if (empty() || may_end_as_answer(live(), config_)) return 0;
  return tally(Thrown::Head, live());
}

// The stream goes on after a clear: a stop word that would have ended the
// package in flight may begin in its last bytes and end in the first ones to
// come. Its first bytes are kept, to be matched with those. When that package
// is an event, counted, the rest of it may come too short to be cut as one:
// it would join the next. So may it when the package is too short yet to tell
// an answer from an event: the rest then shows it an event, counted as the
// owner's tally counts a head.
void StopWordPackager::hold_word_start(ClearCount count, const Tally& tally) {
  const std::size_t longest = std::max(config_.event_stop_word.size(), config_.answer_stop_word.size());
  const auto head = cutting() ? std::span<const std::uint8_t>() : live();
  const std::size_t keep = longest > 1 ? std::min(head.size(), longest - 1) : 0;
  const bool event_head = cutting() || (!head.empty() && !may_end_as_answer(head, config_));
  const std::size_t head_events = event_head || head.empty() ? 0 : tally(Thrown::ShortHead, head);
  HeldClear held{count.bytes, count.events, Package(head.end() - static_cast<std::ptrdiff_t>(keep), head.end()),
                 head.size(), event_head, head_events};
  clear_buffer();
  if (event_head || !head.empty()) {
    held_clear_ = std::move(held);
    break_ = Break::Word;
    return;
  }
  if (count.bytes > 0) report_clear(span_, count.bytes, count.events);
}

void StopWordPackager::discard_unfinished() {
  settle();
  clear_buffer();
  cut_package_.reset();
  cut_bytes_ = 0;
}

void StopWordPackager::clear_buffer() {
  buffer_.clear();
  head_ = 0;
  start_index_ = 0;
  break_ = Break::None;
}

// The bytes taken over were scanned for these stop words already, or, after a
// change of stop words, belong to the cut package, whose rest the scan finds
// from the change on (a stop word across the change included).
void StopWordPackager::adopt(Leftover& leftover) {
  buffer_ = std::move(leftover.unfinished);
  head_ = 0;
  start_index_ = buffer_.size();
  cut_cause_ = leftover.cut_cause;
  cut_bytes_ = std::exchange(leftover.cut_bytes, 0);
  held_clear_ = std::exchange(leftover.held_clear, std::nullopt);
  break_ = held_clear_ ? Break::Word : leftover.unfinished_cut ? Break::Rest : Break::None;
}

void StopWordPackager::drop_overlong() {
  logging::emit(logging::Level::Warn, kLogTarget, span_,
                "Package buffer exceeds the chunk capacity of " + std::to_string(capacity_) +
                    " bytes without a stop word; dropping " + std::to_string(size()) + " bytes");
  std::vector<std::uint8_t>().swap(buffer_);
  head_ = 0;
  start_index_ = 0;
}

}  // namespace kestrova_srv::workers::packager
