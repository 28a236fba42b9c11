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
  if (cutting_) [[unlikely]]
    take_rest();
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

// The rest of the cut package ends where `rest_end` says: read by its length,
// a rest of unknown head would be taken for an answer or for the start of a
// package. What follows it is cut as a stream of its own.
void StopWordPackager::take_rest() {
  const auto data = live();
  const std::size_t end = rest_end(data, config_, start_index_);
  if (end == 0) return;
  cut_package_.emplace(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end));
  head_ += end;
  start_index_ = 0;
  cutting_ = false;
}

std::optional<Package> StopWordPackager::take_cut_package() {
  if (!cut_package_) [[likely]]
    return std::nullopt;
  return std::exchange(cut_package_, std::nullopt);
}

Leftover StopWordPackager::leave(const PackagerConfig& next) {
  Leftover out;
  out.unfinished_cut = cut_by(next);
  out.cut_cause = cutting_ ? cut_cause_ : CutCause::FormatChange;
  out.cut_bytes = std::exchange(cut_bytes_, 0);
  out.lost_events = std::exchange(lost_events_, 0);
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
  cut_bytes_ += size();
  clear_buffer();
  cutting_ = true;
  cut_cause_ = CutCause::Gap;
}

// The bytes are counted as they are thrown away; the cuts only count events.
void StopWordPackager::clear(const std::deque<runtime::RawItem>& queued) {
  cut_bytes_ += size();
  for (const runtime::RawItem& item : queued) {
    switch (item.kind()) {
      case runtime::RawItem::Kind::Chunk:
        drop_chunk(item.bytes());
        break;
      case runtime::RawItem::Kind::LinkEnd:
        lost_events_ += cutting_ || !empty() ? 1 : 0;
        clear_buffer();
        break;
      case runtime::RawItem::Kind::Gap:
        clear_buffer();
        cutting_ = true;
        break;
    }
  }
  const bool cut = cutting_ || !empty();
  keep_word_start(cut);
  cutting_ = cut;
  cut_cause_ = CutCause::Clear;
}

// The stream goes on after a clear: the stop word that ends the cut event may
// begin in the bytes thrown away and end in the first ones to come. The last
// bytes thrown away stay in the buffer, no longer counted as dropped, so that
// the search for the rest's end finds that word; the cut package counts them.
void StopWordPackager::keep_word_start(bool cut) {
  const std::size_t longest = std::max(config_.event_stop_word.size(), config_.answer_stop_word.size());
  const std::size_t keep = cut && longest > 1 ? std::min(size(), longest - 1) : 0;
  if (keep == 0) {
    clear_buffer();
    return;
  }
  const auto data = live();
  std::memmove(buffer_.data(), data.data() + data.size() - keep, keep);
  buffer_.resize(keep);
  head_ = 0;
  start_index_ = keep;
  cut_bytes_ -= keep;
}

void StopWordPackager::drop_chunk(std::span<const std::uint8_t> chunk) {
  cut_bytes_ += chunk.size();
  append(chunk);
  cut_with([this](std::span<const std::uint8_t>, const PackageLocations& found) {
    lost_events_ += found.event_locations.size();
  });
  if (cut_package_) {
    cut_package_.reset();
    ++lost_events_;
  }
}

void StopWordPackager::discard_unfinished() {
  clear_buffer();
  cut_package_.reset();
  cut_bytes_ = 0;
  lost_events_ = 0;
}

void StopWordPackager::clear_buffer() {
  buffer_.clear();
  head_ = 0;
  start_index_ = 0;
  cutting_ = false;
}

// The bytes taken over were scanned for these stop words already, or, after a
// change of stop words, belong to the cut package, whose rest the scan finds
// from the change on (a stop word across the change included).
void StopWordPackager::adopt(Leftover& leftover) {
  buffer_ = std::move(leftover.unfinished);
  head_ = 0;
  start_index_ = buffer_.size();
  cutting_ = leftover.unfinished_cut;
  cut_cause_ = leftover.cut_cause;
  cut_bytes_ = std::exchange(leftover.cut_bytes, 0);
  lost_events_ = std::exchange(leftover.lost_events, 0);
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
