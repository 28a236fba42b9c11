// Vembrel boards send one package per window; an event is a run of windows whose
// timings lie within 1500 of the event's first window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrova_srv::workers::packager::vembrel {

enum class EventBuilderError : std::uint8_t {
  // The window lies more than 1500 away from the event's first timing; not added.
  WindowTimingMismatched = 0,
  // The window is shorter than 6 bytes and has no timing; not added.
  InvalidWindow = 1,
};

std::string_view debug_name(EventBuilderError error);

// The 24-bit timing of a window: the low 12 bits of the big-endian fields at
// bytes 2-3 (upper) and 4-5 (lower).
common::Result<std::uint32_t, EventBuilderError> window_timing(std::span<const std::uint8_t> window);

// Whether a window of `timing` belongs to the event whose first window has
// the timing `first`.
bool same_event(std::uint32_t first, std::uint32_t timing);

// The event under construction: the first window's timing and the windows'
// bytes back to back; both empty together.
class EventBuilder {
 public:
  static constexpr std::int64_t kMaxOffset = 1500;

  // Copies the window in when it belongs to this event (or opens it).
  common::Status<EventBuilderError> try_insert_window(std::span<const std::uint8_t> window);

  // The finished event (nothing when empty); the builder is left empty.
  std::optional<std::vector<std::uint8_t>> reset();

  // As `reset`, then `window` opens the next event. A window without a timing
  // leaves the builder empty.
  std::optional<std::vector<std::uint8_t>> reset_with_initial_window(std::vector<std::uint8_t> window);

  // Whether a window of this timing would join the event (always, when empty).
  bool accepts(std::uint32_t timing) const;

  bool empty() const { return !timing_.has_value(); }
  std::size_t size() const { return data_.size(); }
  std::optional<std::uint32_t> timing() const { return timing_; }

 private:
  std::optional<std::uint32_t> timing_;
  std::vector<std::uint8_t> data_;
};

}  // namespace kestrova_srv::workers::packager::vembrel
