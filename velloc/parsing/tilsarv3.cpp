/*
 * Parses tilsarv3 events. The parser checks the byte count and a quick length rule, reads the
 * settings into a ParamsCache once, turns their masks into channel, label and sample fields, and
 * takes the trigger fields from the first three bytes. It then finds the block area between the
 * header and trailing words and learns which channels are present from the headers of the first
 * blocks. Blocks are handed out round-robin in ascending channel order; each block's first word
 * gives the window label and the rest give its samples. The per-channel labels finally drive the
 * shared time axis.
 */
#include "velloc/parsing/tilsarv3.hpp"

#include <algorithm>
#include <vector>

#include "velloc/parsing/byte_order.hpp"
#include "velloc/parsing/channels.hpp"
#include "velloc/parsing/checked_math.hpp"
#include "velloc/parsing/field_mask.hpp"
#include "velloc/parsing/params_lookup.hpp"
#include "velloc/parsing/time_axis.hpp"

namespace velloc::parsing::tilsarv3 {
namespace {

struct Rules {
  util::Field channel;
  util::Field label;
  util::Field sample;
};

common::Result<Rules, ParsingError> make_rules(const ParamsCache& c) {
  // The channel field uses its own mask and shift, while the label and sample fields both shift by
  // n_last_bits. If make_field refuses any one of them, such as for a shift of 16, the whole rule
  // set is InvalidParameters.
  auto channel = util::make_field(c.channel_mask, c.channel_shift);
  auto label = util::make_field(c.window_mask, c.n_last_bits);
  auto sample = util::make_field(c.data_bitmask, c.n_last_bits);
  if (!channel || !label || !sample) return common::Err{ParsingError::InvalidParameters};
  return Rules{*channel, *label, *sample};
}

struct BlockArea {
  std::size_t first_word = 0;
  std::size_t block_words = 0;
  std::size_t blocks = 0;
};

// The blocks run from the first word after the header up to and including word
// T - n_footers: only n_footers - 1 words trail them.
common::Result<BlockArea, ParsingError> block_area(Bytes bytes, const ParamsCache& c) {
  const auto block = util::checked_add(c.n_window_headers, c.samples);
  // A zero-word block could never advance. The area ends at word T - n_footers, so zero footers
  // would reach one word past the event. Both cases are refused.
  if (!block || *block == 0 || c.n_footers == 0) return common::Err{ParsingError::InvalidParameters};
  // Example with defaults and 4 samples: 14 words give last 12 and end 13, leaving 10 words after
  // the 3 header words, which is 2 blocks of 5. Any failed step or a remainder gives
  // UnexpectedLength.
  const auto last = util::checked_sub(util::word_count(bytes), c.n_footers);
  const auto end = last ? util::checked_add(*last, 1) : std::nullopt;
  const auto words = end ? util::checked_sub(*end, c.n_event_headers) : std::nullopt;
  if (!words || *words % *block != 0) return common::Err{ParsingError::UnexpectedLength};
  return BlockArea{c.n_event_headers, *block, *words / *block};
}

// Which channels the event holds, from the headers of its first blocks, in
// ascending order. Later blocks are assigned by position, not by their header.
std::vector<std::size_t> channels_present(Bytes bytes, const BlockArea& area, std::size_t channels,
                                          util::Field channel) {
  // Only as many blocks as there are channels are probed, fewer if the event is shorter. present
  // therefore never holds more entries than there are blocks, so every position later given to
  // decode_channel names a real block.
  const std::size_t probed = std::min(channels, area.blocks);
  std::vector<std::size_t> present;
  present.reserve(probed);
  for (std::size_t b = 0; b < probed; ++b)
    present.push_back(channel(util::be16_at(bytes, area.first_word + b * area.block_words)));
  // Sorting and dropping duplicates gives the ascending readout order. A channel seen in two
  // probed headers counts once, which shrinks the round-robin stride.
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  return present;
}

void decode_channel(Bytes bytes, const BlockArea& area, std::size_t position, std::size_t stride, const Rules& rules,
                    std::vector<float>& samples, std::vector<std::uint16_t>& labels) {
  // Every block word after the first is read as a sample.
  const std::size_t per_block = area.block_words - 1;
  // Ceiling division: with 5 blocks, position 1 and stride 2, the channel gets (5 - 1 + 1) / 2 = 2
  // blocks, numbers 1 and 3.
  const std::size_t count = (area.blocks - position + stride - 1) / stride;
  samples.reserve(count * per_block);
  labels.reserve(count);
  for (std::size_t b = position; b < area.blocks; b += stride) {
    // The byte offset is twice the word index; the label comes from the block's first word, and
    // the samples start two bytes later.
    const std::uint8_t* block = bytes.data() + 2 * (area.first_word + b * area.block_words);
    labels.push_back(rules.label(util::be16(block)));
    util::append_samples_be(block + 2, per_block, rules.sample, samples);
  }
}

}  // namespace

ParamsCache ParamsCache::from(const Params& params) {
  // One Settings walk serves all the lookups below; a missing or unusable value takes the default
  // shown.
  const util::Settings settings(params);
  ParamsCache c;
  c.channels = params.channels();
  c.samples = params.samples();
  c.data_bitmask = settings.u16("databitmask", 0x1FFF);
  c.channel_mask = settings.u16("chanmask", 0x0600);
  c.channel_shift = settings.u16("chan_shift", 9);
  c.window_mask = settings.u16("windmask", 0x01FE);
  c.n_event_headers = settings.usize("n_event_headers", 3);
  c.n_window_headers = settings.usize("n_window_headers", 1);
  c.n_footers = settings.usize("n_footers", 2);
  c.n_last_bits = settings.usize("n_last_bits", 1);
  return c;
}

namespace {

common::Status<ParsingError> check_bytes(Bytes bytes) {
  // Empty input is reported as MissingData before the parity test, so it never appears as a length
  // error.
  if (bytes.empty()) return common::Err{ParsingError::MissingData};
  if (bytes.size() % 2 != 0) return common::Err{ParsingError::UnexpectedLength};
  return {};
}

// A quick test that assumes one window header and one trailing word; the parse
// makes the exact one.
common::Status<ParsingError> check_length(Bytes bytes, const ParamsCache& c) {
  // Example with defaults and 4 samples: 14 words minus 4 leaves 10, a multiple of 5, so the check
  // passes.
  const auto block = util::checked_add(c.samples, 1);
  const auto headed = util::checked_add(c.n_event_headers, 1);
  if (!block || !headed) return common::Err{ParsingError::InvalidParameters};
  const auto words = util::checked_sub(util::word_count(bytes), *headed);
  if (!words || *words % *block != 0) return common::Err{ParsingError::UnexpectedLength};
  return {};
}

}  // namespace

common::Status<ParsingError> fast_validate(Bytes bytes, const Params& params) {
  KESTROVA_TRY(check_bytes(bytes));
  return check_length(bytes, ParamsCache::from(params));
}

common::Status<ParsingError> parse_event_headers(Tilsarv3Event& event, Bytes bytes) {
  if (bytes.size() < 3) return common::Err{ParsingError::UnexpectedLength};
  // The board's trigger counter is spread over the first three bytes this way;
  // stored files carry the value so computed.
  event.trigger_time_ns = std::uint32_t{bytes[0]} * 65536 + std::uint32_t{bytes[1]} * 16 + bytes[2] % 255;
  // The third byte feeds both fields.
  event.prev_final_window = bytes[2];
  return {};
}

common::Result<Tilsarv3Event, ParsingError> parse_into(Bytes bytes, const Params& params) {
  // fast_validate's checks, with the settings derived once.
  KESTROVA_TRY(check_bytes(bytes));
  const ParamsCache cache = ParamsCache::from(params);
  KESTROVA_TRY(check_length(bytes, cache));
  auto rules = make_rules(cache);
  if (!rules) return common::Err{rules.error()};

  Tilsarv3Event event;
  // init_lists sizes the per-channel lists to the declared channel count, which is the bound the
  // channel check below tests against.
  KESTROVA_TRY(util::init_lists(event, params.channels(), bytes));
  KESTROVA_TRY(parse_event_headers(event, bytes));
  auto area = block_area(bytes, cache);
  if (!area) return common::Err{area.error()};

  const auto present = channels_present(bytes, *area, cache.channels, rules->channel);
  // present is sorted, so testing its last entry covers every probed channel.
  if (!present.empty() && present.back() >= event.samples.size()) return common::Err{ParsingError::InvalidChannel};
  for (std::size_t i = 0; i < present.size(); ++i) {
    const std::size_t channel = present[i];
    // Position i with stride n = present.size() assigns blocks i, i + n, i + 2n and so on to the
    // i-th lowest channel.
    decode_channel(bytes, *area, i, present.size(), *rules, event.samples[channel], event.labels[channel]);
  }
  // Channels that received no blocks keep empty labels, which the axis skips.
  KESTROVA_TRY(util::set_time_axis(event.times, event.labels, params));
  return event;
}

}  // namespace velloc::parsing::tilsarv3
