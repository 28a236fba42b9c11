/*
 * Gives RecvError its debug names and writes the WARN line of a capped channel that dropped items,
 * naming the channel, its cap, the drops since the previous line, the total and the bytes lost.
 */
#include "runtime/channel.hpp"

#include "logging/logging.hpp"

namespace kestrova_srv::runtime {

std::string_view debug_name(RecvError error) {
  switch (error) {
    case RecvError::Closed:
      return "Closed";
    case RecvError::Timeout:
      return "Timeout";
    case RecvError::Cancelled:
      return "Cancelled";
  }
  // Reached only for a value outside the enumerators.
  return "Closed";
}

namespace detail {

// A raw stream's items hold no whole events: its lines count no events.
void report_drops(std::string_view target, std::string_view name, std::size_t max_bytes, const DropCount& count) {
  constexpr std::string_view message = "Channel is full, dropping new items";
  const logging::Field channel{"channel", std::string(name)};
  const logging::Field cap{"max_bytes", std::to_string(max_bytes)};
  const logging::Field dropped{"dropped", std::to_string(count.since_last)};
  const logging::Field total{"dropped_total", std::to_string(count.total)};
  const logging::Field bytes{"bytes_dropped", std::to_string(count.bytes)};
  // Only item types that hold events fill count.events, so only their lines carry events_lost, for
  // example five dropped items holding 40 events in all give "events_lost=40".
  if (!count.events) {
    logging::emit(logging::Level::Warn, target, logging::Span(), message, {channel, cap, dropped, total, bytes});
    return;
  }
  const logging::Field events{"events_lost", std::to_string(*count.events)};
  logging::emit(logging::Level::Warn, target, logging::Span(), message, {channel, cap, dropped, total, bytes, events});
}

}  // namespace detail
}  // namespace kestrova_srv::runtime
