/*
 * Checks and decodes skellan events. ParamsCache reads the settings and derives the size of one
 * chip pack. The event length minus its footer must be a whole number of packs. parse_into then
 * walks the packs in order, puts each pack's blocks on the channels its chip number selects, and
 * builds the time axis from the labels. fast_validate stops after the length check, so an event it
 * accepts can still fail while its blocks are appended.
 */
#include "velloc/parsing/skellan.hpp"

#include "velloc/parsing/checked_math.hpp"
#include "velloc/parsing/params_lookup.hpp"
#include "velloc/parsing/time_axis.hpp"

namespace velloc::parsing::skellan {
namespace {

constexpr std::uint8_t kChipNumberMask = 0x3F;

// Bytes of one chip pack: header, one block per channel of the chip, and footer. A zero stride is
// refused here because pack_area divides by it.
common::Result<std::size_t, ParsingError> derive_chip_stride(const ParamsCache& cache) {
  const auto total = channel_block_util::framed_bytes(cache.channels_per_chip, cache.block, cache.n_chip_header_bytes,
                                                      cache.n_chip_footer_bytes);
  if (!total || *total == 0) return common::Err{ParsingError::InvalidParameters};
  return *total;
}

// The bytes before the event footer, which must be whole chip packs (none pass).
common::Result<std::size_t, ParsingError> pack_area(Bytes bytes, const ParamsCache& cache) {
  // With a stride of 100 and a 2-byte footer, 602 bytes give an area of 600, which is six packs,
  // while 604 bytes fail. Sizes below the footer fail in checked_sub instead of wrapping.
  const auto area = util::checked_sub(bytes.size(), cache.n_event_footer_bytes);
  if (!area || *area % cache.chip_stride_bytes != 0) return common::Err{ParsingError::UnexpectedLength};
  return *area;
}

common::Status<ParsingError> check_bytes(Bytes bytes) {
  if (bytes.empty()) return common::Err{ParsingError::MissingData};
  if (bytes.size() % 2 != 0) return common::Err{ParsingError::UnexpectedLength};
  return {};
}

common::Status<ParsingError> parse_pack(const std::uint8_t* pack, const ParamsCache& cache, SkellanEvent& event) {
  // Only the low six bits name the chip, so chips run from 0 to 63. With 16 channels per chip,
  // chip 2 starts at channel 32.
  const std::uint8_t chip = pack[0] & kChipNumberMask;
  event.chips.push_back(chip);
  // Computed wide: a channel that wrapped at 16 bits would put a block of a
  // foreign chip on a real channel. The channel within the chip is not checked.
  return channel_block_util::append_blocks(pack + cache.n_chip_header_bytes, cache.channels_per_chip, cache.block,
                                           std::size_t{chip} * cache.channels_per_chip, event);
}

}  // namespace

// Every event gets lists for all 96 channels, whatever params.channels() says. The chip list has
// room for the default six packs.
SkellanEvent::SkellanEvent() {
  samples.resize(kChannels);
  labels.resize(kChannels);
  times.resize(kChannels);
  chips.reserve(6);
}

common::Result<ParamsCache, ParsingError> ParamsCache::from(const Params& params) {
  const util::Settings settings(params);
  ParamsCache cache;
  const std::size_t num_chips = settings.usize("num_chips", 6);
  if (num_chips == 0) return common::Err{ParsingError::InvalidParameters};
  const auto channels = util::to_size(params.channels());
  if (!channels) return common::Err{ParsingError::InvalidParameters};
  // Integer division: 96 channels over the default 6 chips gives 16 per chip. 100 channels would
  // also give 16, and the four left over would never be filled.
  cache.channels_per_chip = *channels / num_chips;
  auto block = channel_block_util::read_block_format(settings);
  if (!block.ok()) return common::Err{block.error()};
  cache.block = *block;
  cache.n_event_footer_bytes = settings.usize("n_event_footers", 2);
  cache.n_chip_header_bytes = settings.usize("n_chip_headers", 1);
  cache.n_chip_footer_bytes = settings.usize("n_chip_footers", 3);
  auto stride = derive_chip_stride(cache);
  if (!stride.ok()) return common::Err{stride.error()};
  cache.chip_stride_bytes = *stride;
  return cache;
}

common::Status<ParsingError> fast_validate(Bytes bytes, const Params& params) {
  KESTROVA_TRY(check_bytes(bytes));
  const auto cache = ParamsCache::from(params);
  if (!cache.ok()) return common::Err{cache.error()};
  const auto area = pack_area(bytes, *cache);
  if (!area.ok()) return common::Err{area.error()};
  return {};
}

common::Result<SkellanEvent, ParsingError> parse_into(Bytes bytes, const Params& params) {
  KESTROVA_TRY(check_bytes(bytes));
  const auto cache = ParamsCache::from(params);
  if (!cache.ok()) return common::Err{cache.error()};
  const auto area = pack_area(bytes, *cache);
  if (!area.ok()) return common::Err{area.error()};

  SkellanEvent event;
  // The area is a whole number of strides, so each pack pointer handed to parse_pack starts a full
  // stride inside bytes.
  for (std::size_t at = 0; at < *area; at += cache->chip_stride_bytes)
    KESTROVA_TRY(parse_pack(bytes.data() + at, *cache, event));
  KESTROVA_TRY(util::set_time_axis(event.times, event.labels, params));
  return event;
}

}  // namespace velloc::parsing::skellan
