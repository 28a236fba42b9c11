#include "velloc/parsing/quenmarv3.hpp"

#include "velloc/parsing/byte_order.hpp"
#include "velloc/parsing/channels.hpp"
#include "velloc/parsing/checked_math.hpp"
#include "velloc/parsing/params_lookup.hpp"
#include "velloc/parsing/time_axis.hpp"

namespace velloc::parsing::quenmarv3 {
namespace {

// The length table assumes four words around the windows and one word after each
// window's blocks, whatever the header and footer settings say.
constexpr std::size_t kFixedWords = 4;
constexpr std::size_t kWordsAfterBlocks = 1;

// Channel in bits 10-11, label in bits 1-9, 12-bit samples in bits 1-12.
constexpr window_util::WindowDefaults kDefaults = {.channel_mask = 0x0C00,
                                                   .channel_shift = 10,
                                                   .window_mask = 0x03FE,
                                                   .data_mask = 0x1FFF,
                                                   .n_event_headers = 3,
                                                   .n_window_headers = 1,
                                                   .n_last_bits = 1};

}  // namespace

common::Result<ParamsCache, ParsingError> ParamsCache::from(const Params& params) {
  const util::Settings settings(params);
  auto shared = window_util::read_window_settings(settings, kDefaults);
  if (!shared) return common::Err{shared.error()};
  ParamsCache c;
  static_cast<window_util::WindowSettings&>(c) = *shared;
  c.n_footers = settings.usize("n_footer_words", 2);
  if (c.n_footers == 0) return common::Err{ParsingError::InvalidParameters};
  c.lengths = {c.channels, c.windows, c.channel_step_size, kWordsAfterBlocks, kFixedWords};
  return c;
}

std::optional<window_util::ChanWinds> get_chan_winds(Bytes bytes, const ParamsCache& cache) {
  return window_util::get_chan_winds(bytes, cache.lengths, cache.shape);
}

common::Status<ParsingError> test_chanwinds(Bytes bytes, const ParamsCache& cache, std::size_t channels) {
  return window_util::test_chanwinds(bytes, cache.shape, channels);
}

namespace {

common::Status<ParsingError> check_bytes(Bytes bytes) {
  if (bytes.empty()) return common::Err{ParsingError::MissingData};
  if (bytes.size() % 2 != 0) return common::Err{ParsingError::UnexpectedLength};
  return {};
}

}  // namespace

common::Status<ParsingError> fast_validate(Bytes bytes, const Params& params) {
  KESTROVA_TRY(check_bytes(bytes));
  auto cache = ParamsCache::from(params);
  if (!cache) return common::Err{cache.error()};
  if (!get_chan_winds(bytes, *cache)) return common::Err{ParsingError::UnexpectedLength};
  return {};
}

common::Result<Quenmarv3Event, ParsingError> parse_into(Bytes bytes, const Params& params) {
  // fast_validate's checks, with the settings derived once: inferring the pair
  // fails exactly where its length table test does.
  KESTROVA_TRY(check_bytes(bytes));
  auto cache = ParamsCache::from(params);
  if (!cache) return common::Err{cache.error()};
  auto inferred = window_util::infer(bytes, cache->lengths, cache->shape);
  if (!inferred) return common::Err{inferred.error()};

  // The windows run from the first word after the header up to and including
  // word T - n_footers: only n_footers - 1 words trail them.
  const auto last = util::checked_sub(util::word_count(bytes), cache->n_footers);
  const auto area = last ? util::checked_sub(*last + 1, cache->n_event_headers) : std::nullopt;
  if (!area) return common::Err{ParsingError::UnexpectedLength};

  Quenmarv3Event event;
  KESTROVA_TRY(util::init_lists(event, params.channels(), bytes));
  KESTROVA_TRY(window_util::decode_windows(bytes, cache->n_event_headers, *area, inferred->window_words, cache->shape,
                                           event, nullptr));
  KESTROVA_TRY(util::set_time_axis(event.times, event.labels, params));
  return event;
}

}  // namespace velloc::parsing::quenmarv3
