/*
 * Implements the parsing helpers: lookup in the others settings mapping, word reading,
 * masked-sample decoding, chip-to-channel arithmetic, separator splitting, list setup and the time
 * axis. set_time_axis walks each channel's window labels in order. For each label it appends one
 * time value per sample, measured from the channel's first label and wrapping around the circular
 * buffer. Each check returns a ParsingError, which callers propagate with VELLOC_TRY.
 */
#include "parsing/util.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <string>

#include "acquisition/yaml_value.hpp"

namespace velloc::parsing::util {
namespace {

// Keys and integers read as the metadata record reads them: a plain scalar in
// integer form is a number; quoted or otherwise tagged scalars are not, even
// when they spell one.
std::optional<std::uint64_t> lookup_u64(const YAML::Node& others, std::string_view key) {
  if (!others.IsMap()) return std::nullopt;
  for (const auto& entry : others) {
    // The first key that matches decides the result, whatever as_unsigned makes of its value;
    // later duplicates are never seen.
    if (acquisition::yaml_value::is_text(entry.first, key)) return acquisition::yaml_value::as_unsigned(entry.second);
  }
  return std::nullopt;
}

template <bool BigEndian>
std::vector<std::uint16_t> read_words(Bytes bytes) {
  std::vector<std::uint16_t> words(word_count(bytes));
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = BigEndian ? be16_at(bytes, i) : le16_at(bytes, i);
  return words;
}

}  // namespace

std::optional<std::uint64_t> fetch_params_u64(const Params& params, std::string_view key) {
  // yaml-cpp reports malformed nodes by throwing; a setting it cannot read is
  // simply absent here.
  try {
    return lookup_u64(params.others(), key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint16_t fetch_params_u16(const Params& params, std::string_view key, std::uint16_t fallback) {
  const auto value = fetch_params_u64(params, key);
  // Only the low bits are kept: 0x12345 gives 0x2345.
  return value ? static_cast<std::uint16_t>(*value & 0xFFFF) : fallback;
}

std::size_t fetch_params_usize(const Params& params, std::string_view key, std::size_t fallback) {
  const auto value = fetch_params_u64(params, key);
  return value ? static_cast<std::size_t>(*value) : fallback;
}

std::vector<std::uint16_t> read_be_words(Bytes bytes) { return read_words<true>(bytes); }
std::vector<std::uint16_t> read_le_words(Bytes bytes) { return read_words<false>(bytes); }

Status<ParsingError> check_shift(std::size_t shift) {
  // Shifts 0 through 15 pass.
  if (shift >= 16) return Err{ParsingError::InvalidParameters};
  return {};
}

Result<Field, ParsingError> make_field(std::uint16_t mask, std::size_t shift) {
  VELLOC_TRY(check_shift(shift));
  return Field{mask, static_cast<unsigned>(shift)};
}

void append_samples_be(const std::uint8_t* src, std::size_t count, Field field, std::vector<float>& out) {
  const std::size_t start = out.size();
  out.resize(start + count);
  float* dst = out.data() + start;
  // Sample i comes from the two bytes at src + 2 * i, high byte first.
  for (std::size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(field(be16(src + 2 * i)));
}

Result<std::size_t, ParsingError> chip_channel(std::size_t chip, std::size_t per_chip, std::size_t in_chip,
                                               std::size_t channels) {
  // An overflow in either step ends as InvalidChannel. Chip 2 with 8 per chip and in_chip 3 gives
  // 19, which is valid only when channels is above 19.
  const auto base = checked_mul(chip, per_chip);
  const auto channel = base ? checked_add(*base, in_chip) : std::nullopt;
  if (!channel || *channel >= channels) return Err{ParsingError::InvalidChannel};
  return *channel;
}

std::vector<std::span<const std::uint16_t>> split_on(std::span<const std::uint16_t> words, std::uint16_t separator) {
  std::vector<std::span<const std::uint16_t>> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != separator) continue;
    // Words {1,0,2} with separator 0 give the runs {1} and {2}; a lone {0} gives two empty runs.
    pieces.push_back(words.subspan(start, i - start));
    start = i + 1;
  }
  // The last run is always pushed, so there is one more run than there are separators.
  pieces.push_back(words.subspan(start));
  return pieces;
}

Status<ParsingError> init_lists(EventLists& event, std::uint64_t channels, Bytes bytes) {
  // The bound is the larger of the two, so 10000 channels pass for a 20000-byte event.
  if (channels > std::max<std::uint64_t>(kChannelLimit, bytes.size())) return Err{ParsingError::InvalidParameters};
  const auto n = static_cast<std::size_t>(channels);
  event.samples.assign(n, {});
  event.labels.assign(n, {});
  event.times.assign(n, {});
  return {};
}

namespace {

// The window offset of `label` from the channel's first window `start`, cut to
// 16 bits; nothing when the label lies so far below the start that no wrap of
// the circular buffer reaches it.
std::optional<std::uint16_t> window_offset(std::uint16_t label, std::uint16_t start, std::uint64_t windows) {
  // Start 5 and label 7 give offset 2.
  if (label >= start) return static_cast<std::uint16_t>(label - start);
  const std::uint64_t gap = start - label;
  // A gap wider than the whole buffer cannot come from a wrap.
  if (windows < gap) return std::nullopt;
  // With 1024 windows, start 1000 and label 3, the gap is 997 and the offset is 27.
  return static_cast<std::uint16_t>((windows - gap) & 0xFFFF);
}

Status<ParsingError> append_channel_times(std::vector<std::uint16_t>& times, const std::vector<std::uint16_t>& labels,
                                          std::uint64_t windows, std::uint64_t samples) {
  constexpr std::uint64_t kAxis = 0x10000;
  // More than 65536 samples cannot fit even one window on the 16-bit axis.
  if (samples > kAxis) return Err{ParsingError::InvalidParameters};
  // The labels are non-empty here, because set_time_axis skips empty lists.
  const std::uint16_t start = labels.front();
  times.reserve(times.size() + labels.size() * samples);
  for (const std::uint16_t label : labels) {
    const auto offset = window_offset(label, start, windows);
    if (!offset) return Err{ParsingError::InvalidWindow};
    // Offset 27 with 64 samples gives base 1728 and the values 1728 to 1791.
    const std::uint64_t base = std::uint64_t{*offset} * samples;
    // The last value, base + samples - 1, must stay at or below 0xFFFF.
    if (base + samples > kAxis) {
      const bool outside = label >= windows || start >= windows;
      return Err{outside ? ParsingError::InvalidWindow : ParsingError::InvalidParameters};
    }
    const std::size_t at = times.size();
    times.resize(at + samples);
    std::uint16_t* out = times.data() + at;
    for (std::uint64_t k = 0; k < samples; ++k) out[k] = static_cast<std::uint16_t>(base + k);
  }
  return {};
}

}  // namespace

Status<ParsingError> set_time_axis(ChannelTimes& time, const ChannelLabels& window_labels, const Params& params) {
  const std::uint64_t channels = params.channels();
  for (std::uint64_t c = 0; c < channels; ++c) {
    // A channel below params.channels() with no label list is MissingData; an empty label list is
    // skipped before the time list is checked.
    if (c >= window_labels.size()) return Err{ParsingError::MissingData};
    const auto& labels = window_labels[c];
    if (labels.empty()) continue;
    if (c >= time.size()) return Err{ParsingError::MissingData};
    VELLOC_TRY(append_channel_times(time[c], labels, params.windows(), params.samples()));
  }
  return {};
}

}  // namespace velloc::parsing::util
