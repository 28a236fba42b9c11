#include "velloc/export/csv_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "velloc/export/cell_text.hpp"

namespace velloc::csv {
namespace {

bool channel_fits(const ChannelView& v, std::size_t samples, bool include_timing, std::span<const std::uint16_t> merged,
                  std::size_t rows) {
  if (v.labels.empty() || samples == 0) return false;
  std::size_t expected = 0;
  if (__builtin_mul_overflow(v.labels.size(), samples, &expected) || expected != v.data.size()) return false;
  if (v.time.size() != v.data.size()) return false;
  if (include_timing && v.timing.size() != v.labels.size()) return false;
  auto [start, end] = data_endpoints(v.data.size(), v.labels, merged, samples);
  return start <= end && end <= rows;
}

// The cells of one channel on one row: window label, sample rounded to one
// decimal, time, and the window's timing as a 32-bit float.
char* write_channel_cells(char* out, const ChannelView& v, std::size_t k, std::size_t window, bool include_timing,
                          const detail::ShortText* texts) {
  *out++ = ',';
  out = detail::write_u16(out, v.labels[window], texts);
  *out++ = ',';
  out = write_tenths(out, v.data[k], texts);
  *out++ = ',';
  out = detail::write_u16(out, v.time[k], texts);
  if (include_timing) {
    *out++ = ',';
    out = write_cell(static_cast<float>(v.timing[window]), out);
  }
  return out;
}

}  // namespace

ChannelList FileColumns::channels() const {
  ChannelList out;
  for (std::size_t c = 0; c < present_.size(); ++c)
    if (present_[c]) out.push_back(c);
  return out;
}

common::Status<ExportError> write_header(CsvWriter& writer, std::span<const std::size_t> channels,
                                         bool include_timing) {
  writer.begin_record();
  writer.plain_field("acq_num");
  writer.plain_field("evt_num");
  fmt::memory_buffer name;
  auto add = [&](std::string_view prefix, std::size_t channel) {
    name.clear();
    fmt::format_to(std::back_inserter(name), "{}{}", prefix, channel);
    writer.plain_field(std::string_view(name.data(), name.size()));
  };
  for (std::size_t c : channels) {
    add("windnum_ch", c);
    add("data_ch", c);
    add("time_ch", c);
    if (include_timing) add("timing_ch", c);
  }
  return writer.end_record();
}

std::pair<std::size_t, std::size_t> data_endpoints(std::size_t data_len, std::span<const std::uint16_t> win_labels,
                                                   std::span<const std::uint16_t> labels, std::size_t samples) {
  std::size_t label_pos = 0;
  if (!win_labels.empty()) {
    auto it = std::find(labels.begin(), labels.end(), win_labels.front());
    if (it != labels.end()) label_pos = static_cast<std::size_t>(it - labels.begin());
  }
  std::size_t start = label_pos * samples;
  return {start, start + data_len};
}

bool fits_table(std::size_t samples, std::span<const ChannelView> views, std::span<const std::uint16_t> merged_labels,
                bool include_timing) {
  std::size_t rows = 0;
  if (__builtin_mul_overflow(merged_labels.size(), samples, &rows)) return false;
  for (const ChannelView& v : views)
    if (!v.data.empty() && !channel_fits(v, samples, include_timing, merged_labels, rows)) return false;
  return true;
}

common::Status<ExportError> write_event_rows(CsvWriter& writer, std::size_t samples, std::span<const ChannelView> views,
                                             std::span<const std::uint16_t> merged_labels, bool include_timing,
                                             std::size_t index, RowScratch& scratch) {
  const std::size_t per_channel = include_timing ? 4 : 3;
  const std::size_t columns = views.size() * per_channel + 2;
  if (!fits_table(samples, views, merged_labels, include_timing))
    return common::Err{ExportError(ExportError::Kind::InvalidFormat)};
  const std::size_t rows = merged_labels.size() * samples;
  auto& starts = scratch.starts;
  auto& first_windows = scratch.first_windows;
  starts.assign(views.size(), 0);
  first_windows.assign(views.size(), 0);
  for (std::size_t i = 0; i < views.size(); ++i) {
    const ChannelView& v = views[i];
    if (v.data.empty()) continue;
    starts[i] = data_endpoints(v.data.size(), v.labels, merged_labels, samples).first;
    first_windows[i] = starts[i] / samples;
  }

  // Every row starts with "acq_num" 0 and the event number as a 32-bit float;
  // a channel with no value on a row leaves its cells empty.
  // Both are copied whole (fixed-size copies are cheap), then the write
  // position moves on by their length.
  char prefix[2 * kCellTextCapacity] = {'0', ','};
  const auto prefix_len = static_cast<std::size_t>(write_cell(static_cast<float>(index), prefix + 2) - prefix);
  // A float of a 64-bit number has at most 20 digits.
  constexpr std::size_t kPrefixCopy = 32;
  static_assert(sizeof prefix >= kPrefixCopy);
  const char empty_cells[4] = {',', ',', ',', ','};
  const std::size_t empty_len = per_channel;
  const detail::ShortText* const texts = detail::u16_texts();
  const std::size_t max_row = sizeof prefix + views.size() * per_channel * (kCellTextCapacity + 1);
  // A channel starts at a window boundary, so its window on a row is the row's
  // merged window less its first one: one division per row, not per cell.
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t row_window = r / samples;
    char* out = writer.record_space(max_row);
    std::memcpy(out, prefix, kPrefixCopy);
    out += prefix_len;
    for (std::size_t i = 0; i < views.size(); ++i) {
      const ChannelView& v = views[i];
      if (r < starts[i] || r - starts[i] >= v.data.size()) {
        std::memcpy(out, empty_cells, sizeof empty_cells);
        out += empty_len;
        continue;
      }
      out = write_channel_cells(out, v, r - starts[i], row_window - first_windows[i], include_timing, texts);
    }
    KESTROVA_TRY(writer.commit_record(out, columns));
  }
  return {};
}

}  // namespace velloc::csv
