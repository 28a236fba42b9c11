/*
 * Decodes the channel blocks of the little-endian layouts. read_block_format turns settings into a
 * BlockFormat with derived sample_words and stride, framed_bytes sizes an event of such blocks,
 * and append_blocks walks consecutive blocks. For each block it sends the complemented samples and
 * the generated window labels to the channel its header names. The last two use stride and
 * sample_words as read_block_format left them, without checking them again.
 */
#include "velloc/parsing/channel_block_util.hpp"

#include "velloc/parsing/byte_order.hpp"
#include "velloc/parsing/checked_math.hpp"
#include "velloc/parsing/decoded_words.hpp"
#include "velloc/parsing/field_mask.hpp"

namespace velloc::parsing::channel_block_util {
namespace {

// Labels are 16-bit: a buffer of more windows could not be told apart.
constexpr std::size_t kMaxWindows = 0xFFFF;

// The board stores samples inverted.
struct InvertedSample {
  std::uint32_t mask;

  float operator()(const std::uint8_t* word) const {
    // Complementing the widened word sets its top 16 bits, and the mask clears them again: word
    // 0x0005 with mask 0x03FF gives 0xFFFFFFFA & 0x3FF = 1018.
    return static_cast<float>(static_cast<std::int32_t>(~std::uint32_t{util::le16(word)} & mask));
  }
};

void append_samples(const std::uint8_t* src, std::size_t count, std::uint16_t mask, std::vector<float>& out) {
  util::append_decoded(out, src, count, InvertedSample{mask});
}

// Consecutive windows of the circular buffer, from `first` on.
void append_labels(std::uint16_t first, std::size_t windows, std::vector<std::uint16_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + windows);
  std::uint16_t* dst = out.data() + start;
  // Needs windows above zero, which the caller checks. A first window past the end is folded back,
  // so first 5 with 4 windows gives labels 1, 2, 3, 0.
  std::size_t label = first % windows;
  for (std::size_t k = 0; k < windows; ++k) {
    dst[k] = static_cast<std::uint16_t>(label);
    if (++label == windows) label = 0;
  }
}

}  // namespace

common::Result<BlockFormat, ParsingError> read_block_format(const util::Settings& settings) {
  const Params& params = settings.params();
  BlockFormat f;
  f.windows = static_cast<std::size_t>(params.windows());
  f.samples = static_cast<std::size_t>(params.samples());
  f.data_bitmask = settings.u16("data_mask", 0x03FF);
  auto channel = util::make_field(settings.u16("chanmask", 0xFF00), settings.u16("chan_shift", 8));
  if (!channel.ok()) return common::Err{channel.error()};
  f.channel = *channel;
  f.first_window = util::Field{settings.u16("windmask", 0x00FF), 0};
  f.n_window_headers = settings.usize("n_window_headers", 1);
  f.n_window_footers = settings.usize("n_window_footers", 1);

  // Every label stands for a window of samples; labels without samples would
  // let a tiny event claim any number of windows.
  if (f.windows > kMaxWindows || (f.windows > 0 && f.samples == 0)) return common::Err{ParsingError::InvalidParameters};
  // Stride is windows times samples plus the header and footer words, with each step checked for
  // overflow: 4 windows of 1024 samples with one header and one footer give 4096 sample words and
  // a stride of 4098.
  const auto sample_words = util::checked_mul(f.windows, f.samples);
  const auto headed = sample_words ? util::checked_add(*sample_words, f.n_window_headers) : std::nullopt;
  const auto stride = headed ? util::checked_add(*headed, f.n_window_footers) : std::nullopt;
  // With a zero stride, append_blocks would read the same block for every channel.
  if (!stride || *stride == 0) return common::Err{ParsingError::InvalidParameters};
  f.sample_words = *sample_words;
  f.stride = *stride;
  return f;
}

std::optional<std::size_t> framed_bytes(std::size_t blocks, const BlockFormat& format, std::size_t header_bytes,
                                        std::size_t footer_bytes) {
  // Stride counts 16-bit words, hence the doubling to bytes.
  const auto block_bytes = util::checked_mul(format.stride, 2);
  const auto all_blocks = block_bytes ? util::checked_mul(blocks, *block_bytes) : std::nullopt;
  const auto headed = all_blocks ? util::checked_add(*all_blocks, header_bytes) : std::nullopt;
  return headed ? util::checked_add(*headed, footer_bytes) : std::nullopt;
}

common::Status<ParsingError> append_blocks(const std::uint8_t* first, std::size_t count, const BlockFormat& format,
                                           std::size_t channel_base, EventLists& event) {
  const std::size_t channels = event.samples.size();
  const std::uint8_t* block = first;
  for (std::size_t b = 0; b < count; ++b, block += 2 * format.stride) {
    const std::uint16_t header = util::le16(block);
    // An overflow of the base plus the header's channel is refused like an out-of-range channel.
    const auto channel = util::checked_add(channel_base, format.channel(header));
    // A bad channel stops the walk, but the samples and labels of earlier blocks stay in the
    // event.
    if (!channel || *channel >= channels) return common::Err{ParsingError::InvalidChannel};
    // Samples start after the window header words; the footer words are passed over only through
    // the stride.
    append_samples(block + 2 * format.n_window_headers, format.sample_words, format.data_bitmask,
                   event.samples[*channel]);
    if (format.windows > 0) append_labels(format.first_window(header), format.windows, event.labels[*channel]);
  }
  return {};
}

}  // namespace velloc::parsing::channel_block_util
