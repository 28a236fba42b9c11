/*
 * Infers how many channels and windows an event holds from its length, then decodes its windows
 * into per-channel lists. read_window_settings turns the settings into a WindowShape.
 * next_candidate solves the length rule for the largest channel count. get_chan_winds keeps a lone
 * candidate as it is, or probes candidates with test_chanwinds. infer adds the words of one
 * window, which decode_windows takes together with the same shape.
 */
#include "velloc/parsing/window_util.hpp"

#include <algorithm>

#include "velloc/parsing/byte_order.hpp"
#include "velloc/parsing/channels.hpp"
#include "velloc/parsing/checked_math.hpp"
#include "velloc/parsing/field_mask.hpp"
#include "velloc/parsing/params_lookup.hpp"

namespace velloc::parsing::window_util {

common::Result<WindowSettings, ParsingError> read_window_settings(const util::Settings& settings,
                                                                  const WindowDefaults& defaults) {
  const Params& params = settings.params();
  WindowSettings s;
  s.channels = params.channels();
  s.windows = params.windows();
  s.samples = params.samples();
  const std::size_t channel_headers = settings.usize("n_channel_headers", defaults.n_channel_headers);
  s.channel_mask = settings.u16("chanmask", defaults.channel_mask);
  s.channel_shift = settings.u16("chan_shift", defaults.channel_shift);
  s.window_mask = settings.u16("windmask", defaults.window_mask);
  s.data_mask = settings.u16("datamask", defaults.data_mask);
  s.n_event_headers = settings.usize("n_event_headers", defaults.n_event_headers);
  s.n_window_headers = settings.usize("n_window_headers", defaults.n_window_headers);
  s.n_last_bits = settings.usize("n_last_bits", defaults.n_last_bits);

  // The step divides word counts in test_chanwinds and decode_windows, so a zero step is rejected
  // here, as is a sum that overflows.
  const auto step = util::checked_add(s.samples, channel_headers);
  if (!step || *step == 0) return common::Err{ParsingError::InvalidParameters};
  s.channel_step_size = *step;
  auto channel = util::make_field(s.channel_mask, s.channel_shift);
  // Label and sample share the shift n_last_bits; only the channel field has a shift of its own.
  auto label = util::make_field(s.window_mask, s.n_last_bits);
  auto sample = util::make_field(s.data_mask, s.n_last_bits);
  if (!channel || !label || !sample) return common::Err{ParsingError::InvalidParameters};
  s.shape = {s.n_event_headers, s.n_window_headers, s.channel_step_size, *channel, *label, *sample};
  return s;
}

std::optional<ChanWinds> next_candidate(const LengthRule& rule, std::size_t byte_count, std::size_t max_channels) {
  // An odd byte count is not whole words, and a zero step would divide by zero below.
  if (byte_count % 2 != 0 || rule.step == 0) return std::nullopt;
  // The fixed words are subtracted first; an event no longer than them has no window body and
  // matches nothing.
  const auto body = util::checked_sub(byte_count / 2, rule.fixed_words);
  if (!body || *body == 0) return std::nullopt;
  // A window needs c * step words at least, which caps the channel count by the
  // length; larger channel counts cannot match.
  const std::size_t top = std::min({max_channels, rule.channels, *body / rule.step});
  // Tried from most channels down. Example: step 5, per_window 1, fixed_words 2, 68 bytes gives 34
  // words and a body of 32, so top is at most 6. For c = 6, 5 and 4 the per-window lengths 31, 26
  // and 21 do not divide 32; c = 3 gives 16 and w = 2, which is kept when windows > 2.
  for (std::size_t c = top; c >= 1; --c) {
    const auto per_window = util::checked_add(c * rule.step, rule.per_window);
    if (!per_window || *body % *per_window != 0) continue;
    const std::size_t w = *body / *per_window;
    if (w >= 1 && w < rule.windows) return ChanWinds{c, w};
  }
  return std::nullopt;
}

std::optional<std::size_t> window_words(const WindowShape& shape, std::size_t channels) {
  const auto blocks = util::checked_mul(channels, shape.step);
  return blocks ? util::checked_add(*blocks, shape.n_window_headers) : std::nullopt;
}

common::Status<ParsingError> test_chanwinds(Bytes bytes, const WindowShape& shape, std::size_t channels) {
  const std::size_t total = util::word_count(bytes);
  const auto length = window_words(shape, channels);
  const auto needed = length ? util::checked_add(shape.n_event_headers, *length) : std::nullopt;
  if (!needed || *length == 0 || total < *needed) return common::Err{ParsingError::UnexpectedLength};
  // At most three windows are tested; a shorter event tests only the windows it fully holds.
  const std::size_t tested = std::min<std::size_t>(3, (total - shape.n_event_headers) / *length);
  const std::size_t blocks = *length / shape.step;
  for (std::size_t w = 0; w < tested; ++w) {
    const std::size_t start = shape.n_event_headers + w * *length;
    // The first word of each block is its header, so every block's label must equal the label of
    // the window's first block.
    const std::uint16_t first = shape.label(util::be16_at(bytes, start));
    for (std::size_t b = 1; b < blocks; ++b) {
      if (shape.label(util::be16_at(bytes, start + b * shape.step)) != first)
        return common::Err{ParsingError::InvalidWindow};
    }
  }
  return {};
}

std::optional<ChanWinds> get_chan_winds(Bytes bytes, const LengthRule& rule, const WindowShape& shape) {
  const auto first = next_candidate(rule, bytes.size(), rule.channels);
  if (!first) return std::nullopt;
  // When no smaller channel count also fits the length, the pair is unambiguous and no window test
  // runs.
  if (!next_candidate(rule, bytes.size(), first->channels - 1)) return first;
  // Otherwise each candidate is tried from most channels down; the first that passes wins, and
  // nothing is returned when all fail.
  for (auto candidate = first; candidate; candidate = next_candidate(rule, bytes.size(), candidate->channels - 1)) {
    if (test_chanwinds(bytes, shape, candidate->channels).ok()) return candidate;
  }
  return std::nullopt;
}

common::Result<Inferred, ParsingError> infer(Bytes bytes, const LengthRule& rule, const WindowShape& shape) {
  const auto pair = get_chan_winds(bytes, rule, shape);
  // An overflowing window size is reported as UnexpectedLength, the same as a length that fits no
  // pair.
  const auto words = pair ? window_words(shape, pair->channels) : std::nullopt;
  if (!words) return common::Err{ParsingError::UnexpectedLength};
  return Inferred{*pair, *words};
}

namespace {

// The blocks of each channel, counted so that its lists are sized once; the
// first block that names a channel beyond the event fails.
common::Status<ParsingError> count_blocks(Bytes bytes, std::size_t first_word, std::size_t windows,
                                          std::size_t window_words, std::size_t blocks, const WindowShape& shape,
                                          std::vector<std::size_t>& blocks_of) {
  // This must cut windows and blocks exactly as the decode loop does, so that the counts match
  // what it appends.
  for (std::size_t w = 0; w < windows; ++w) {
    const std::size_t start = first_word + w * window_words;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t channel = shape.channel(util::be16_at(bytes, start + b * shape.step));
      if (channel >= blocks_of.size()) return common::Err{ParsingError::InvalidChannel};
      ++blocks_of[channel];
    }
  }
  return {};
}

}  // namespace

common::Status<ParsingError> decode_windows(Bytes bytes, std::size_t first_word, std::size_t area_words,
                                            std::size_t window_words, const WindowShape& shape, EventLists& event,
                                            std::vector<std::uint16_t>* last_words) {
  if (window_words == 0) return common::Err{ParsingError::InvalidParameters};
  // Words after the last whole window are ignored.
  const std::size_t windows = area_words / window_words;
  const std::size_t blocks = window_words / shape.step;
  // A block is one header word followed by step - 1 sample words.
  const std::size_t per_block = shape.step - 1;
  if (windows == 0) return {};
  std::vector<std::size_t> blocks_of(event.samples.size(), 0);
  // Counting runs first, so a bad channel fails before anything is appended, and the lists are
  // reserved once per channel.
  KESTROVA_TRY(count_blocks(bytes, first_word, windows, window_words, blocks, shape, blocks_of));
  util::reserve_for_windows(event, blocks_of, per_block);
  if (last_words) last_words->reserve(windows);
  for (std::size_t w = 0; w < windows; ++w) {
    const std::size_t start = first_word + w * window_words;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::uint8_t* block = bytes.data() + 2 * (start + b * shape.step);
      const std::uint16_t header = util::be16(block);
      const std::size_t channel = shape.channel(header);
      // The count pass has already checked this channel against event.samples.size().
      event.labels[channel].push_back(shape.label(header));
      util::append_samples_be(block + 2, per_block, shape.sample, event.samples[channel]);
    }
    // The last word of each window is taken after its blocks, so with window headers it is the
    // final header word.
    if (last_words) last_words->push_back(util::be16_at(bytes, start + window_words - 1));
  }
  return {};
}

}  // namespace velloc::parsing::window_util
