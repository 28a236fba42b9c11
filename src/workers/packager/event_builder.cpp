/*
 * Groups Vembrel window packages into events by a 24-bit timing read from each window. The first
 * window fixes the event's timing, and later windows join while they lie within kMaxOffset of it,
 * on either side. try_insert_window grows the open event. reset hands the finished bytes out and
 * empties the builder. reset_with_initial_window closes the event and opens the next one with a
 * given window. timing_ and data_ are filled and emptied together.
 */
#include "workers/packager/event_builder.hpp"

namespace kestrova_srv::workers::packager::vembrel {

std::string_view debug_name(EventBuilderError error) {
  switch (error) {
    case EventBuilderError::WindowTimingMismatched:
      return "WindowTimingMismatched";
    case EventBuilderError::InvalidWindow:
      return "InvalidWindow";
  }
  // Reached only for a value outside the enumerators.
  return "InvalidWindow";
}

common::Result<std::uint32_t, EventBuilderError> window_timing(std::span<const std::uint8_t> window) {
  if (window.size() < 6) return common::Err{EventBuilderError::InvalidWindow};
  const std::uint32_t upper = (std::uint32_t{window[2]} << 8) | window[3];
  const std::uint32_t lower = (std::uint32_t{window[4]} << 8) | window[5];
  // The top four bits of each field are dropped. For example, bytes 2-5 of 0A BC F1 23 give upper
  // 0xABC and lower 0x123, so the timing is 0xABC123.
  return ((upper & 0xFFFu) << 12) | (lower & 0xFFFu);
}

bool same_event(std::uint32_t first, std::uint32_t timing) {
  // The subtraction is done in 64 bits so that a smaller timing gives a negative offset instead of
  // wrapping. With first 2000, a timing of 600 (offset -1400) joins, and 400 (offset -1600) does
  // not.
  const std::int64_t offset = std::int64_t{timing} - std::int64_t{first};
  return offset >= -EventBuilder::kMaxOffset && offset <= EventBuilder::kMaxOffset;
}

bool EventBuilder::accepts(std::uint32_t timing) const { return !timing_ || same_event(*timing_, timing); }

common::Status<EventBuilderError> EventBuilder::try_insert_window(std::span<const std::uint8_t> window) {
  const auto timing = window_timing(window);
  if (!timing.ok()) return common::Err{timing.error()};
  if (!accepts(*timing)) return common::Err{EventBuilderError::WindowTimingMismatched};
  // Only the opening window sets the timing. Later windows are compared to it, not to the window
  // before them.
  if (!timing_) timing_ = *timing;
  data_.insert(data_.end(), window.begin(), window.end());
  return {};
}

std::optional<std::vector<std::uint8_t>> EventBuilder::reset() {
  timing_.reset();
  if (data_.empty()) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out(std::move(data_));
  // The vector is assigned after the move because a moved-from vector is valid but unspecified.
  // This puts the builder back in a known empty state.
  data_ = {};
  return out;
}

std::optional<std::vector<std::uint8_t>> EventBuilder::reset_with_initial_window(std::vector<std::uint8_t> window) {
  auto finished = reset();
  const auto timing = window_timing(window);
  // A window shorter than 6 bytes is dropped here. The builder stays empty, and the previous event
  // is still returned.
  if (!timing.ok()) return finished;
  // The builder is empty now, so the window's bytes become the event's bytes as they are.
  timing_ = *timing;
  data_ = std::move(window);
  return finished;
}

}  // namespace kestrova_srv::workers::packager::vembrel
