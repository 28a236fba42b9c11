#include "velloc/parsing/tilsarv3s.hpp"

#include "velloc/parsing/byte_order.hpp"
#include "velloc/parsing/channels.hpp"
#include "velloc/parsing/checked_math.hpp"
#include "velloc/parsing/params_lookup.hpp"
#include "velloc/parsing/time_axis.hpp"

namespace velloc::parsing::tilsarv3s {
namespace {

// Channel in bits 8-9, label in bits 0-7, 13-bit samples, no words after the blocks.
constexpr window_util::WindowDefaults kDefaults = {.channel_mask = 0x03FF,
                                                   .channel_shift = 8,
                                                   .window_mask = 0x00FF,
                                                   .data_mask = 0x1FFF,
                                                   .n_event_headers = 3,
                                                   .n_window_headers = 0,
                                                   .n_last_bits = 0};

}  // namespace

common::Result<ParamsCache, ParsingError> ParamsCache::from(const Params& params) {
  const util::Settings settings(params);
  auto shared = window_util::read_window_settings(settings, kDefaults);
  if (!shared) return common::Err{shared.error()};
  ParamsCache c;
  static_cast<window_util::WindowSettings&>(c) = *shared;
  c.n_event_footers = settings.usize("n_footer_words", 1);
  c.n_window_footers = settings.usize("n_window_footers", 0);
  const auto fixed = util::checked_add(c.n_event_headers, c.n_event_footers);
  if (!fixed) return common::Err{ParsingError::InvalidParameters};
  // The length rule counts "n_window_footers" words per window where the cutting
  // counts "n_window_headers"; boards set both alike.
  c.lengths = {c.channels, c.windows, c.channel_step_size, c.n_window_footers, *fixed};
  return c;
}

std::optional<window_util::ChanWinds> get_chan_winds(Bytes bytes, const ParamsCache& cache) {
  return window_util::get_chan_winds(bytes, cache.lengths, cache.shape);
}

common::Status<ParsingError> test_chanwinds(Bytes bytes, const ParamsCache& cache, std::size_t channels) {
  return window_util::test_chanwinds(bytes, cache.shape, channels);
}

common::Status<ParsingError> fast_validate(Bytes bytes, const Params&) {
  if (bytes.empty()) return common::Err{ParsingError::MissingData};
  if (bytes.size() % 2 != 0) return common::Err{ParsingError::UnexpectedLength};
  return {};
}

common::Result<Tilsarv3SEvent, ParsingError> parse_into(Bytes bytes, const Params& params) {
  KESTROVA_TRY(fast_validate(bytes, params));
  auto cache = ParamsCache::from(params);
  if (!cache) return common::Err{cache.error()};
  auto inferred = window_util::infer(bytes, cache->lengths, cache->shape);
  if (!inferred) return common::Err{inferred.error()};

  // The windows fill everything between the header and footer words.
  const auto area = util::checked_sub(util::word_count(bytes), cache->lengths.fixed_words);
  if (!area) return common::Err{ParsingError::UnexpectedLength};

  Tilsarv3SEvent event;
  KESTROVA_TRY(util::init_lists(event, inferred->pair.channels, bytes));
  KESTROVA_TRY(window_util::decode_windows(bytes, cache->n_event_headers, *area, inferred->window_words, cache->shape,
                                           event, &event.timings));
  // The axis walks the channels of Params: an event that shows fewer channels
  // than the acquisition declares is reported as missing data.
  KESTROVA_TRY(util::set_time_axis(event.times, event.labels, params));
  return event;
}

}  // namespace velloc::parsing::tilsarv3s
