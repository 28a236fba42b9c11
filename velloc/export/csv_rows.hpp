// The header and the rows of one event in a CSV export file. The rows of an
// event form a table: one row per sample of every merged window, one group of
// columns per listed channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "velloc/acquisition/metadata.hpp"
#include "velloc/event.hpp"
#include "velloc/export/csv_writer.hpp"
#include "velloc/export/window_labels.hpp"

namespace velloc::csv {

using ChannelList = std::vector<std::size_t>;

// The columns of one file: the channels that hold samples in at least one of
// its events, and whether its events carry channel timing.
class FileColumns {
 public:
  template <Event E>
  void add(const E& event) {
    const auto& data = event.data();
    if (present_.size() < data.size()) present_.resize(data.size(), false);
    for (std::size_t c = 0; c < data.size(); ++c)
      if (!data[c].empty()) present_[c] = true;
    timing_ = timing_ || event.channel_timing() != nullptr;
  }

  // Ascending.
  ChannelList channels() const;
  bool timing() const { return timing_; }

 private:
  std::vector<bool> present_;
  bool timing_ = false;
};

common::Status<ExportError> write_header(CsvWriter& writer, std::span<const std::size_t> channels, bool include_timing);

// First row and end row of a channel's samples in the event table: its samples
// start at the first merged window equal to its first label.
std::pair<std::size_t, std::size_t> data_endpoints(std::size_t data_len, std::span<const std::uint16_t> win_labels,
                                                   std::span<const std::uint16_t> labels, std::size_t samples);

// One listed channel of an event; no data means empty cells in every row.
struct ChannelView {
  std::span<const float> data;
  std::span<const std::uint16_t> labels;
  std::span<const std::uint16_t> time;
  std::span<const std::uint32_t> timing;  // empty without channel timing
};

// Buffers reused from event to event.
struct RowScratch {
  std::vector<ChannelView> views;
  std::vector<std::size_t> channels;       // every channel of an event
  std::vector<std::size_t> starts;         // first row of each channel
  std::vector<std::size_t> first_windows;  // its merged window
};

// Whether every channel that holds samples fits the table of the merged windows:
// it has window labels, one time per sample, labels x `samples` samples, one
// timing value per label when the event has timing, and its rows end within the
// table (a label repeated back to back, which merges into one window, breaks this).
bool fits_table(std::size_t samples, std::span<const ChannelView> views, std::span<const std::uint16_t> merged_labels,
                bool include_timing);

// Writes the rows of one event. The event's shape is checked first, so an event
// that does not fit its table fails with `InvalidFormat` before any of its rows
// is written: never a partial or shifted row.
common::Status<ExportError> write_event_rows(CsvWriter& writer, std::size_t samples, std::span<const ChannelView> views,
                                             std::span<const std::uint16_t> merged_labels, bool include_timing,
                                             std::size_t index, RowScratch& scratch);

// Views of the listed channels of an event; false when a channel that holds
// samples has no list of labels, times or timing values at all.
template <Event E>
bool view_channels(const E& event, std::span<const std::size_t> channels, std::vector<ChannelView>& views) {
  const auto& data = event.data();
  const auto& labels = event.window_labels();
  const auto& time = event.time();
  const ChannelTiming* timing = event.channel_timing();
  views.assign(channels.size(), ChannelView{});
  for (std::size_t i = 0; i < channels.size(); ++i) {
    std::size_t c = channels[i];
    if (c >= data.size() || data[c].empty()) continue;
    if (c >= labels.size() || c >= time.size() || (timing && c >= timing->size())) return false;
    views[i] = ChannelView{data[c], labels[c], time[c],
                           timing ? std::span<const std::uint32_t>((*timing)[c]) : std::span<const std::uint32_t>()};
  }
  return true;
}

// Whether `write_event` can lay the event out, whichever channels its file lists.
template <Event E>
bool fits_table(const E& event, std::size_t samples, RowScratch& scratch) {
  scratch.channels.resize(event.data().size());
  for (std::size_t c = 0; c < scratch.channels.size(); ++c) scratch.channels[c] = c;
  if (!view_channels(event, scratch.channels, scratch.views)) return false;
  return fits_table(samples, scratch.views, merge_window_labels(event.window_labels()),
                    event.channel_timing() != nullptr);
}

template <Event E>
common::Status<ExportError> write_event(CsvWriter& writer, const Params& params, const E& event,
                                        std::span<const std::size_t> channels, std::size_t index, RowScratch& scratch) {
  if (!view_channels(event, channels, scratch.views)) {
    return common::Err{ExportError(ExportError::Kind::InvalidFormat)};
  }
  const bool include_timing = event.channel_timing() != nullptr;
  auto merged = merge_window_labels(event.window_labels());
  return write_event_rows(writer, params.samples(), scratch.views, merged, include_timing, index, scratch);
}

}  // namespace velloc::csv
