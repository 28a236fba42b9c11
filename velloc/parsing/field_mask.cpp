#include "velloc/parsing/field_mask.hpp"

#include "velloc/parsing/byte_order.hpp"
#include "velloc/parsing/decoded_words.hpp"

namespace velloc::parsing::util {

common::Status<ParsingError> check_shift(std::size_t shift) {
  if (shift >= 16) return common::Err{ParsingError::InvalidParameters};
  return {};
}

common::Result<Field, ParsingError> make_field(std::uint16_t mask, std::size_t shift) {
  KESTROVA_TRY(check_shift(shift));
  return Field{mask, static_cast<unsigned>(shift)};
}

namespace {

// The field computed in 32 bits, as the conversion to float needs it: through a
// 16-bit value GCC narrows and widens every vector of samples again.
struct BigEndianField {
  std::uint32_t mask;
  unsigned shift;

  float operator()(const std::uint8_t* word) const {
    return static_cast<float>(static_cast<std::int32_t>((std::uint32_t{be16(word)} & mask) >> shift));
  }
};

}  // namespace

void append_samples_be(const std::uint8_t* src, std::size_t count, Field field, std::vector<float>& out) {
  append_decoded(out, src, count, BigEndianField{field.mask, field.shift});
}

}  // namespace velloc::parsing::util
