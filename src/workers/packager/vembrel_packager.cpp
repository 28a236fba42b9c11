#include "workers/packager/vembrel_packager.hpp"

#include <chrono>
#include <string>

#include "workers/packager/log.hpp"

namespace kestrova_srv::workers::packager::vembrel {

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

VembrelPackager::VembrelPackager(PackagerConfig config, std::int64_t now_ns, std::size_t capacity, logging::Span span)
    : packager_(std::move(config), capacity, span),
      last_packet_time_(now_ns),
      capacity_(capacity),
      span_(std::move(span)) {}

Packages VembrelPackager::pass(std::int64_t now_ns) {
  Packages out;
  if (now_ns - last_packet_time_ > kFlushAfterNs) {
    if (auto event = current_event_.reset()) out.events.push_back(std::move(*event));
  }
  last_packet_time_ = now_ns;
  if (packager_.empty()) return out;

  Packages cut = packager_.cut();
  for (Package& window : cut.events) add_window(std::move(window), out.events);
  out.answers = std::move(cut.answers);
  return out;
}

Packages VembrelPackager::finish(std::int64_t now_ns) {
  Packages out = pass(now_ns);
  if (auto event = current_event_.reset()) out.events.push_back(std::move(*event));
  return out;
}

void VembrelPackager::add_window(Package window, std::vector<Package>& events) {
  const auto timing = window_timing(window);
  if (!timing.ok()) return;  // no timing: dropped
  if (!current_event_.accepts(*timing)) {
    if (auto event = current_event_.reset_with_initial_window(std::move(window))) events.push_back(std::move(*event));
    return;
  }
  // A window that would take the event past what a chunk can hold closes it
  // instead: an endless run of close windows must not grow it for ever.
  if (!current_event_.empty() && current_event_.size() + window.size() > capacity_) {
    logging::emit(logging::Level::Warn, kVembrelLogTarget, span_,
                  "Event would exceed the chunk capacity of " + std::to_string(capacity_) + " bytes; sending its " +
                      std::to_string(current_event_.size()) + " bytes and starting a new event");
    if (auto event = current_event_.reset_with_initial_window(std::move(window))) events.push_back(std::move(*event));
    return;
  }
  if (current_event_.empty()) {
    (void)current_event_.reset_with_initial_window(std::move(window));
    return;
  }
  (void)current_event_.try_insert_window(window);
}

}  // namespace kestrova_srv::workers::packager::vembrel
