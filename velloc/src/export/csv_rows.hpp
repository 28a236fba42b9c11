// The header and the rows of one event in a CSV export file. The rows of an
// event form a table: one row per sample of every merged window, one group of
// columns per listed channel.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "event.hpp"
#include "export/cell_text.hpp"
#include "export/csv_writer.hpp"
#include "export/window_labels.hpp"

namespace velloc::csv {

using ChannelList = std::vector<std::size_t>;

// Channels that hold samples in at least one of the events, ascending.
template <class Range>
ChannelList channels(const Range& events) {
  ChannelList out;
  for (const auto& event : events) {
    const auto& data = event.data();
    for (std::size_t c = 0; c < data.size(); ++c)
      if (!data[c].empty()) out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

template <class Range>
bool any_channel_timing(const Range& events) {
  return std::any_of(std::begin(events), std::end(events),
                     [](const auto& e) { return e.channel_timing() != nullptr; });
}

Status<ExportError> write_header(CsvWriter& writer, std::span<const std::size_t> channels, bool include_timing);

// First row and end row of a channel's samples in the event table: its samples
// start at the first merged window equal to its first label.
std::pair<std::size_t, std::size_t> data_endpoints(std::size_t data_len, std::span<const std::uint16_t> win_labels,
                                                   std::span<const std::uint16_t> labels, std::size_t samples);

// The shape an event must have for its rows to fit the table. Checked before a
// row is written, so a malformed event never writes a partial or shifted row.
struct ChannelView {
  std::span<const float> data;
  std::span<const std::uint16_t> labels;
  std::span<const std::uint16_t> time;
  std::span<const std::uint32_t> timing;  // empty without channel timing
};

// Lays out and writes the table of one event. `views[i]` belongs to listed
// channel i; a view with no data leaves its cells empty.
Status<ExportError> write_event_rows(CsvWriter& writer, std::size_t samples, std::span<const ChannelView> views,
                                     std::span<const std::uint16_t> merged_labels, bool include_timing,
                                     std::size_t index, std::vector<float>& table);

template <Event E>
Status<ExportError> write_event(CsvWriter& writer, const Params& params, const E& event,
                                std::span<const std::size_t> channels, std::size_t index,
                                std::vector<float>& table) {
  const auto& data = event.data();
  const auto& labels = event.window_labels();
  const auto& time = event.time();
  const ChannelTiming* timing = event.channel_timing();
  std::vector<ChannelView> views(channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) {
    std::size_t c = channels[i];
    if (c >= data.size() || data[c].empty()) continue;
    if (c >= labels.size() || c >= time.size() || (timing && c >= timing->size()))
      return Err{ExportError(ExportError::Kind::InvalidFormat)};
    views[i] = ChannelView{data[c], labels[c], time[c], timing ? std::span<const std::uint32_t>((*timing)[c])
                                                                : std::span<const std::uint32_t>()};
  }
  auto merged = merge_window_labels(labels);
  return write_event_rows(writer, params.samples(), views, merged, timing != nullptr, index, table);
}

}  // namespace velloc::csv
