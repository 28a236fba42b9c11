/*
 * Parses dorvel events. ParamsCache::from reads the channel count and block format. validate
 * accepts only the exact length of the header bytes, one block per channel and the footer bytes.
 * parse_into then creates the lists, appends every block in order and derives the times from the
 * labels. fast_validate runs the same checks without decoding anything.
 */
#include "velloc/parsing/dorvel.hpp"

#include "velloc/parsing/channels.hpp"
#include "velloc/parsing/checked_math.hpp"
#include "velloc/parsing/params_lookup.hpp"
#include "velloc/parsing/time_axis.hpp"

namespace velloc::parsing::dorvel {
namespace {

// The only accepted length: header, one block per channel, footer.
common::Result<std::size_t, ParsingError> expected_length(const ParamsCache& cache) {
  // An overflow here comes from the settings, so it is reported as InvalidParameters rather than
  // as a length fault.
  const auto total = channel_block_util::framed_bytes(cache.channels, cache.block, cache.n_event_header_bytes,
                                                      cache.n_event_footer_bytes);
  if (!total) return common::Err{ParsingError::InvalidParameters};
  return *total;
}

common::Status<ParsingError> validate(Bytes bytes, const ParamsCache& cache) {
  const auto expected = expected_length(cache);
  if (!expected.ok()) return common::Err{expected.error()};
  // Exact equality: 2 channels with a stride of 4098 words need 2 × 8196 + 1 + 2 = 16395 bytes,
  // and one byte more or less is UnexpectedLength.
  if (bytes.size() != *expected) return common::Err{ParsingError::UnexpectedLength};
  return {};
}

}  // namespace

common::Result<ParamsCache, ParsingError> ParamsCache::from(const Params& params) {
  const util::Settings settings(params);
  ParamsCache cache;
  // The u64 channel count must fit a size_t before it can count blocks.
  const auto channels = util::to_size(params.channels());
  if (!channels) return common::Err{ParsingError::InvalidParameters};
  cache.channels = *channels;
  auto block = channel_block_util::read_block_format(settings);
  if (!block.ok()) return common::Err{block.error()};
  cache.block = *block;
  // These setting values are used as byte counts, not word counts.
  cache.n_event_header_bytes = settings.usize("n_chip_headers", 1);
  cache.n_event_footer_bytes = settings.usize("n_chip_footers", 2);
  return cache;
}

common::Status<ParsingError> fast_validate(Bytes bytes, const Params& params) {
  // Empty input is refused before the settings are read, so MissingData wins over parameter
  // errors.
  if (bytes.empty()) return common::Err{ParsingError::MissingData};
  const auto cache = ParamsCache::from(params);
  if (!cache.ok()) return common::Err{cache.error()};
  return validate(bytes, *cache);
}

common::Result<DorvelEvent, ParsingError> parse_into(Bytes bytes, const Params& params) {
  if (bytes.empty()) return common::Err{ParsingError::MissingData};
  const auto cache = ParamsCache::from(params);
  if (!cache.ok()) return common::Err{cache.error()};
  KESTROVA_TRY(validate(bytes, *cache));

  DorvelEvent event;
  KESTROVA_TRY(util::init_lists(event, cache->channels, bytes));
  // The length check fixes exactly one block per channel; the header and footer
  // bytes are never read, whatever their size.
  KESTROVA_TRY(channel_block_util::append_blocks(bytes.data() + cache->n_event_header_bytes, cache->channels,
                                                 cache->block, 0, event));
  // Times can only be derived once every block has added its labels.
  KESTROVA_TRY(util::set_time_axis(event.times, event.labels, params));
  return event;
}

}  // namespace velloc::parsing::dorvel
