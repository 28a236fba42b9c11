/*
 * Parses marlquin events. ParamsCache::from derives the channels per chip and the window length.
 * parse_into drops the closing word and splits the remaining big-endian words into chip blocks at
 * each chip footer word. fill then walks every window twice through for_each_window: first to
 * count windows per channel and reserve, then to append labels and masked samples. Times are set
 * from the labels last, and fast_validate checks only that the byte count is non-empty and even.
 */
#include "velloc/parsing/marlquin.hpp"

#include <vector>

#include "velloc/parsing/byte_order.hpp"
#include "velloc/parsing/channels.hpp"
#include "velloc/parsing/checked_math.hpp"
#include "velloc/parsing/field_mask.hpp"
#include "velloc/parsing/params_lookup.hpp"
#include "velloc/parsing/time_axis.hpp"
#include "velloc/parsing/word_ranges.hpp"

namespace velloc::parsing::marlquin {
namespace {

// The event channel, the label masked from the window header, and a pointer into the event bytes.
struct Window {
  std::size_t channel;
  std::uint16_t label;
  const std::uint8_t* samples;  // `cache.samples` words
};

// Visits every window of every chip block in event order. A block is checked
// when it is reached, so the first fault in event order is the one reported.
template <class Visit>
common::Status<ParsingError> for_each_window(Bytes bytes, const std::vector<util::WordRun>& blocks,
                                             const ParamsCache& cache, std::size_t channels, Visit&& visit) {
  for (const util::WordRun block : blocks) {
    if (block.size() < cache.n_chip_headers) return common::Err{ParsingError::UnexpectedLength};
    // After the chip headers, the rest must be whole windows: with 3 headers and window_len 1025,
    // a block of 2053 words passes and one of 2054 fails. window_len is never zero, so the modulo
    // is defined.
    if ((block.size() - cache.n_chip_headers) % cache.window_len != 0)
      return common::Err{ParsingError::UnexpectedLength};
    // Only reachable without chip header words: no chip, so nothing to read.
    if (block.size() == 0) continue;
    // The chip number is the top 4 bits of the block's first word: 0x2ABC gives chip 2.
    const std::size_t chip = util::be16_at(bytes, block.begin) >> 12;
    for (std::size_t at = block.begin + cache.n_chip_headers; at < block.end; at += cache.window_len) {
      const std::uint16_t header = util::be16_at(bytes, at);
      // The in-chip channel comes from the header's channel field; chip_channel refuses results at
      // or above the event's channel count.
      const auto channel = util::chip_channel(chip, cache.channels_per_chip, cache.channel(header), channels);
      if (!channel.ok()) return common::Err{channel.error()};
      // The label uses the same header word, masked without a shift.
      const auto label = static_cast<std::uint16_t>(header & cache.window_mask);
      // Block positions count words, so the byte pointer doubles them; the samples fit inside the
      // window because window_len includes them.
      visit(Window{*channel, label, bytes.data() + 2 * (at + cache.n_window_headers)});
    }
  }
  return {};
}

// Two walks over the window headers: the first checks the blocks and sizes every
// channel's lists, the second fills them without reallocating.
common::Status<ParsingError> fill(MarlquinEvent& event, Bytes bytes, const std::vector<util::WordRun>& blocks,
                                  const ParamsCache& cache) {
  const std::size_t channels = event.samples.size();
  std::vector<std::size_t> windows_of(channels, 0);
  // This walk checks every block before anything is appended, so a faulty event leaves the lists
  // empty. The second walk sees the same input and meets no fault.
  KESTROVA_TRY(for_each_window(bytes, blocks, cache, channels, [&](const Window& w) { ++windows_of[w.channel]; }));
  util::reserve_for_windows(event, windows_of, cache.samples);
  // Shift 0: word 0xABCD with mask 0x0FFF gives 0xBCD = 3021.
  const util::Field sample{cache.data_bitmask, 0};
  return for_each_window(bytes, blocks, cache, channels, [&](const Window& w) {
    event.labels[w.channel].push_back(w.label);
    util::append_samples_be(w.samples, cache.samples, sample, event.samples[w.channel]);
  });
}

}  // namespace

common::Result<ParamsCache, ParsingError> ParamsCache::from(const Params& params) {
  const util::Settings settings(params);
  // Zero chips are refused because the count is a divisor below.
  const std::size_t num_chips = settings.usize("num_chips", 2);
  const auto channels = util::to_size(params.channels());
  const auto samples = util::to_size(params.samples());
  if (num_chips == 0 || !channels || !samples) return common::Err{ParsingError::InvalidParameters};

  ParamsCache cache;
  // Integer division: 9 channels on 2 chips give 4 per chip.
  cache.channels_per_chip = *channels / num_chips;
  cache.samples = *samples;
  cache.data_bitmask = settings.u16("databitmask", 0x0FFF);
  // make_field refuses a shift of 16 or more.
  const auto channel = util::make_field(settings.u16("chanmask", 0x0300), settings.u16("chan_shift", 8));
  if (!channel.ok()) return common::Err{channel.error()};
  cache.channel = *channel;
  cache.window_mask = settings.u16("windmask", 0x00FF);
  cache.chip_footer = settings.u16("chip_stop_word", 0xFFFF);
  cache.n_chip_headers = settings.usize("n_chip_headers", 3);
  cache.n_window_headers = settings.usize("n_window_headers", 1);
  const auto window_len = util::checked_add(cache.n_window_headers, cache.samples);
  // A zero window_len would make for_each_window divide by zero and never advance.
  if (!window_len || *window_len == 0) return common::Err{ParsingError::InvalidParameters};
  cache.window_len = *window_len;
  return cache;
}

// The params are not read; the layout's length depends on the footer words found while parsing.
common::Status<ParsingError> fast_validate(Bytes bytes, const Params&) {
  if (bytes.empty()) return common::Err{ParsingError::MissingData};
  if (bytes.size() % 2 != 0) return common::Err{ParsingError::UnexpectedLength};
  return {};
}

common::Result<MarlquinEvent, ParsingError> parse_into(Bytes bytes, const Params& params) {
  // Running this first makes empty input report MissingData before any parameter error.
  KESTROVA_TRY(fast_validate(bytes, params));
  const auto cache = ParamsCache::from(params);
  if (!cache.ok()) return common::Err{cache.error()};

  MarlquinEvent event;
  KESTROVA_TRY(util::init_lists(event, params.channels(), bytes));
  // The closing word carries no data, even when it equals the chip footer.
  const auto blocks = util::split_be_on(bytes, util::word_count(bytes) - 1, cache->chip_footer);
  KESTROVA_TRY(fill(event, bytes, blocks, *cache));
  KESTROVA_TRY(util::set_time_axis(event.times, event.labels, params));
  return event;
}

}  // namespace velloc::parsing::marlquin
