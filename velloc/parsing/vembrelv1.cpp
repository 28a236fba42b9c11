#include "velloc/parsing/vembrelv1.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "velloc/parsing/byte_order.hpp"
#include "velloc/parsing/channels.hpp"
#include "velloc/parsing/checked_math.hpp"
#include "velloc/parsing/field_mask.hpp"
#include "velloc/parsing/params_lookup.hpp"
#include "velloc/parsing/time_axis.hpp"
#include "velloc/parsing/word_ranges.hpp"

namespace velloc::parsing::vembrelv1 {
namespace {

// Word positions inside a package.
constexpr std::size_t kChannelWord = 0;
constexpr std::size_t kTimingHighWord = 1;
constexpr std::size_t kTimingLowWord = 2;
constexpr std::size_t kWindowWord = 3;
constexpr std::size_t kFirstSample = 4;
// The package also needs word 5 (tested for an empty package) and its stop word.
constexpr std::size_t kMinPackageLen = 6;

// A plain scalar of decimal digits (with or without an exponent) is a YAML
// number, even though its characters are also hex digits.
bool spells_number(const std::string& text) {
  const auto digits_end = [](auto from, auto to) {
    return std::find_if(from, to, [](char c) { return c < '0' || c > '9'; });
  };
  auto it = digits_end(text.begin(), text.end());
  if (it == text.begin()) return false;
  if (it == text.end()) return true;
  if (*it != 'e' && *it != 'E') return false;
  const auto exponent = it + 1;
  return exponent != text.end() && digits_end(exponent, text.end()) == text.end();
}

bool is_text(const YAML::Node& value) {
  if (!value.IsScalar()) return false;
  const std::string& tag = value.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;
  if (!tag.empty() && tag != "?") return false;
  return !spells_number(value.Scalar());
}

std::optional<std::uint64_t> parse_hex(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

common::Result<std::uint16_t, ParsingError> stop_word_of(const YAML::Node& others) {
  if (!others.IsMap()) return common::Err{ParsingError::InvalidParameters};
  for (const auto& entry : others) {
    if (!entry.first.IsScalar() || entry.first.Scalar() != "stop_word") continue;
    if (!is_text(entry.second)) return common::Err{ParsingError::InvalidParameters};
    const auto value = parse_hex(entry.second.Scalar());
    if (!value) return common::Err{ParsingError::InvalidParameters};
    return static_cast<std::uint16_t>(*value & 0xFFFF);
  }
  return common::Err{ParsingError::InvalidParameters};
}

struct Window {
  std::size_t channel;
  const std::uint8_t* package;
};

// Visits the packages that carry a window, in event order; a package whose first
// two samples are both zero is an empty slot of the board and carries none.
template <class Visit>
common::Status<ParsingError> for_each_window(Bytes bytes, const std::vector<std::size_t>& starts,
                                             const ParamsCache& cache, Visit&& visit) {
  for (const std::size_t start : starts) {
    const std::uint8_t* package = bytes.data() + 2 * start;
    if (util::be16(package + 2 * kFirstSample) == 0 && util::be16(package + 2 * (kFirstSample + 1)) == 0) continue;
    const std::size_t channel = util::be16(package + 2 * kChannelWord) & cache.channel_mask;
    if (channel >= cache.channels) return common::Err{ParsingError::InvalidChannel};
    visit(Window{channel, package});
  }
  return {};
}

std::uint32_t timing_value(const std::uint8_t* package, const ParamsCache& cache) {
  const std::uint32_t high = util::be16(package + 2 * kTimingHighWord) & cache.timing_mask;
  const std::uint32_t low = util::be16(package + 2 * kTimingLowWord) & cache.timing_mask;
  return (high << cache.timing_shift) | low;
}

common::Status<ParsingError> fill(Vembrelv1Event& event, Bytes bytes, const ParamsCache& cache) {
  const std::vector<std::size_t> starts = packages(bytes, cache);
  std::vector<std::size_t> windows_of(cache.channels, 0);
  KESTROVA_TRY(for_each_window(bytes, starts, cache, [&](const Window& w) { ++windows_of[w.channel]; }));
  util::reserve_for_windows(event, windows_of, cache.samples);
  for (std::size_t c = 0; c < cache.channels; ++c) event.timings[c].reserve(windows_of[c]);
  const util::Field whole{};
  return for_each_window(bytes, starts, cache, [&](const Window& w) {
    const auto label = static_cast<std::uint16_t>(util::be16(w.package + 2 * kWindowWord) & cache.window_mask);
    event.labels[w.channel].push_back(label);
    event.timings[w.channel].push_back(timing_value(w.package, cache));
    util::append_samples_be(w.package + 2 * kFirstSample, cache.samples, whole, event.samples[w.channel]);
  });
}

// Appends one channel's time values. A label not above the one before it means
// the window counter wrapped, which moves it and every later window up by
// `windows`. The values wrap at 16 bits like the axis itself.
common::Status<ParsingError> append_channel_times(std::vector<std::uint16_t>& times,
                                                  const std::vector<std::uint16_t>& labels, std::uint16_t minwind,
                                                  std::uint64_t windows, std::uint64_t samples) {
  constexpr auto kMaxWindows = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  std::int64_t lift = 0;
  std::int64_t previous = 0;
  // An event parsed with these params holds `samples` data entries per label,
  // so this stays within the event's size; other params may not.
  const auto entries = util::checked_mul(labels.size(), samples);
  if (!entries) return common::Err{ParsingError::InvalidParameters};
  util::ChannelTimeWriter out(times, labels.size(), samples);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::int64_t relative = std::int64_t{labels[i]} - minwind;
    if (i > 0 && relative <= previous) {
      if (windows > kMaxWindows) return common::Err{ParsingError::InvalidParameters};
      lift += static_cast<std::int64_t>(windows);
    }
    previous = relative;
    // Below the earliest window even after the wraps: `windows` is smaller than
    // the drop of the labels, so the window has no place on the axis.
    if (relative + lift < 0) return common::Err{ParsingError::InvalidWindow};
    const std::uint64_t base = static_cast<std::uint64_t>(relative + lift) * samples;
    out.window(base);
  }
  return {};
}

}  // namespace

common::Result<std::uint16_t, ParsingError> stop_word(const Params& params) {
  // yaml-cpp reports malformed nodes by throwing; such a setting is unreadable.
  try {
    return stop_word_of(params.others());
  } catch (const std::exception&) {
    return common::Err{ParsingError::InvalidParameters};
  }
}

common::Result<ParamsCache, ParsingError> ParamsCache::from(const Params& params) {
  const auto channels = util::to_size(params.channels());
  const auto samples = util::to_size(params.samples());
  if (!channels || !samples) return common::Err{ParsingError::InvalidParameters};

  const util::Settings settings(params);
  ParamsCache cache;
  cache.channels = *channels;
  cache.samples = *samples;
  cache.channel_mask = settings.u16("chanmask", 0x003F);
  cache.window_mask = settings.u16("abs_wind_mask", 0x003F);
  cache.timing_mask = settings.u16("timing_mask", 0x0FFF);
  cache.timing_shift = settings.u16("timing_shift", 12);
  cache.package_len = settings.usize("package_len", 37);
  const auto stop = stop_word(params);
  cache.package_stop_word = stop.ok() ? *stop : kDefaultStopWord;

  if (cache.timing_shift >= 32) return common::Err{ParsingError::InvalidParameters};
  const auto needed = util::checked_add(kFirstSample, cache.samples);
  if (!needed || cache.package_len < std::max(*needed, kMinPackageLen))
    return common::Err{ParsingError::InvalidParameters};
  return cache;
}

std::vector<std::size_t> packages(Bytes bytes, const ParamsCache& cache) {
  const std::size_t words = util::word_count(bytes);
  const std::size_t len = cache.package_len;
  const std::uint16_t separator = cache.package_stop_word;
  std::vector<std::size_t> starts;
  if (len == 0) return starts;
  starts.reserve(words / len);
  std::size_t start = 0;
  while (start < words) {
    // Most runs are whole packages: their last word is the first stop word,
    // which a test of the whole run finds faster than a search word by word.
    const bool whole = words - start >= len && util::be16_at(bytes, start + len - 1) == separator &&
                       !util::any_be_word(bytes, start, start + len - 1, separator);
    const std::size_t end = whole ? start + len - 1 : util::find_be_word(bytes, start, words, separator);
    if (end == words) break;
    if (end - start + 1 == len) starts.push_back(start);
    start = end + 1;
  }
  return starts;
}

common::Status<ParsingError> set_time_axis(Vembrelv1Event& event, const Params& params) {
  const ChannelLabels& labels = event.labels;
  std::optional<std::uint16_t> minwind;
  for (const auto& list : labels) {
    if (!list.empty()) minwind = std::min(list.front(), minwind.value_or(list.front()));
  }
  if (!minwind) return common::Err{ParsingError::MissingData};

  const std::uint64_t channels = params.channels();
  for (std::uint64_t c = 0; c < channels; ++c) {
    if (c >= labels.size()) return common::Err{ParsingError::MissingData};
    if (labels[c].empty()) continue;
    if (c >= event.times.size()) return common::Err{ParsingError::MissingData};
    KESTROVA_TRY(append_channel_times(event.times[c], labels[c], *minwind, params.windows(), params.samples()));
  }
  return {};
}

common::Status<ParsingError> fast_validate(Bytes bytes, const Params&) {
  if (bytes.size() % 2 != 0) return common::Err{ParsingError::UnexpectedLength};
  return {};
}

common::Result<Vembrelv1Event, ParsingError> parse_into(Bytes bytes, const Params& params) {
  KESTROVA_TRY(fast_validate(bytes, params));
  const auto cache = ParamsCache::from(params);
  if (!cache.ok()) return common::Err{cache.error()};

  Vembrelv1Event event;
  KESTROVA_TRY(util::init_lists(event, cache->channels, bytes));
  event.timings.assign(cache->channels, {});
  KESTROVA_TRY(fill(event, bytes, *cache));
  KESTROVA_TRY(set_time_axis(event, params));
  return event;
}

}  // namespace velloc::parsing::vembrelv1
