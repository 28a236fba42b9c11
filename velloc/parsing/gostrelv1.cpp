#include "velloc/parsing/gostrelv1.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "velloc/parsing/byte_order.hpp"
#include "velloc/parsing/channels.hpp"
#include "velloc/parsing/checked_math.hpp"
#include "velloc/parsing/field_mask.hpp"
#include "velloc/parsing/params_lookup.hpp"
#include "velloc/parsing/time_axis.hpp"

namespace velloc::parsing::gostrelv1 {
namespace {

constexpr std::size_t kTrailerBytes = 4;
// Every window starts with its label word and its channel-within-chip word.
constexpr std::size_t kMinWindowHeaders = 2;

// Byte geometry of one chip block. The window area holds one window per channel
// of the chip, right after the header words; the footers behind it are not read.
struct BlockGeometry {
  std::size_t block_bytes;
  std::size_t first_window;
  std::size_t window_bytes;
  std::size_t area_end;
  std::size_t sample_offset;
};

BlockGeometry geometry(const ParamsCache& cache) {
  const std::size_t window_bytes = 2 * (cache.samples + cache.n_window_headers);
  const std::size_t first_window = 2 * cache.n_event_headers;
  return BlockGeometry{2 * cache.header_step_size, first_window, window_bytes,
                       first_window + cache.channels_per_chip * window_bytes, 2 * cache.n_window_headers};
}

struct Window {
  std::size_t channel;
  std::uint16_t label;
  const std::uint8_t* samples;
};

// Visits every window of every chip block in event order; the last block may be
// cut short by the event's end, and then must still hold its whole window area.
template <class Visit>
common::Status<ParsingError> for_each_window(Bytes body, const ParamsCache& cache, Visit&& visit) {
  const BlockGeometry g = geometry(cache);
  for (std::size_t start = 0; start < body.size(); start += g.block_bytes) {
    const std::size_t block_len = std::min(g.block_bytes, body.size() - start);
    if (block_len < g.area_end) return common::Err{ParsingError::UnexpectedLength};
    const std::uint8_t* block = body.data() + start;
    const std::size_t chip = util::be16(block);
    for (std::size_t at = g.first_window; at < g.area_end; at += g.window_bytes) {
      const std::uint8_t* window = block + at;
      const auto channel = util::chip_channel(chip, cache.channels_per_chip, util::be16(window + 2), cache.channels);
      if (!channel.ok()) return common::Err{channel.error()};
      visit(Window{*channel, util::be16(window), window + g.sample_offset});
    }
  }
  return {};
}

// Two walks: the first checks the blocks and sizes every channel's lists, the
// second fills them without reallocating.
common::Status<ParsingError> fill(Gostrelv1Event& event, Bytes body, const ParamsCache& cache) {
  std::vector<std::size_t> windows_of(cache.channels, 0);
  KESTROVA_TRY(for_each_window(body, cache, [&](const Window& w) { ++windows_of[w.channel]; }));
  util::reserve_for_windows(event, windows_of, cache.samples);
  const util::Field whole{};
  return for_each_window(body, cache, [&](const Window& w) {
    event.labels[w.channel].push_back(w.label);
    util::append_samples_be(w.samples, cache.samples, whole, event.samples[w.channel]);
  });
}

common::Status<ParsingError> check_length(Bytes bytes, const ParamsCache& cache) {
  if (bytes.size() % 2 != 0) return common::Err{ParsingError::UnexpectedLength};
  if (bytes.size() < 2 * cache.header_step_size) return common::Err{ParsingError::UnexpectedLength};
  return {};
}

}  // namespace

common::Result<ParamsCache, ParsingError> ParamsCache::from(const Params& params) {
  const auto channels = util::to_size(params.channels());
  const auto windows = util::to_size(params.windows());
  const auto samples = util::to_size(params.samples());
  if (!channels || !windows || !samples) return common::Err{ParsingError::InvalidParameters};

  const util::Settings settings(params);
  ParamsCache cache;
  cache.channels = *channels;
  cache.windows = *windows;
  cache.samples = *samples;
  cache.n_event_headers = settings.usize("n_event_headers", 7);
  cache.n_window_headers = settings.usize("n_window_headers", 2);
  cache.n_footers = settings.usize("n_footer_words", 1);
  if (cache.n_window_headers < kMinWindowHeaders) return common::Err{ParsingError::InvalidParameters};

  const auto window_len = util::checked_add(cache.samples, cache.n_window_headers);
  const auto windows_len = window_len ? util::checked_mul(cache.channels_per_chip, *window_len) : std::nullopt;
  const auto step = windows_len ? util::checked_add(*windows_len, cache.n_footers) : std::nullopt;
  const auto headed = step ? util::checked_add(*step, cache.n_event_headers) : std::nullopt;
  const auto block = headed ? util::checked_add(*headed, 1) : std::nullopt;
  // The parser works in bytes: the block must also fit twice over.
  if (!block || !util::checked_mul(*block, 2)) return common::Err{ParsingError::InvalidParameters};
  cache.window_step_size = *step;
  cache.header_step_size = *block;
  return cache;
}

common::Status<ParsingError> fast_validate(Bytes bytes, const Params& params) {
  const auto cache = ParamsCache::from(params);
  if (!cache.ok()) return common::Err{cache.error()};
  return check_length(bytes, *cache);
}

common::Result<Gostrelv1Event, ParsingError> parse_into(Bytes bytes, const Params& params) {
  // fast_validate's checks, with the settings derived once.
  const auto cache = ParamsCache::from(params);
  if (!cache.ok()) return common::Err{cache.error()};
  KESTROVA_TRY(check_length(bytes, *cache));

  Gostrelv1Event event;
  KESTROVA_TRY(util::init_lists(event, cache->channels, bytes));
  // The trailer never reaches the parse; fast_validate left at least one block.
  KESTROVA_TRY(fill(event, bytes.first(bytes.size() - kTrailerBytes), *cache));
  KESTROVA_TRY(util::set_time_axis(event.times, event.labels, params));
  return event;
}

}  // namespace velloc::parsing::gostrelv1
