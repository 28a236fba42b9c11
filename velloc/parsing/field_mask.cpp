#include "velloc/parsing/field_mask.hpp"

#include "velloc/parsing/byte_order.hpp"

namespace velloc::parsing::util {

common::Status<ParsingError> check_shift(std::size_t shift) {
  if (shift >= 16) return common::Err{ParsingError::InvalidParameters};
  return {};
}

common::Result<Field, ParsingError> make_field(std::uint16_t mask, std::size_t shift) {
  KESTROVA_TRY(check_shift(shift));
  return Field{mask, static_cast<unsigned>(shift)};
}

void append_samples_be(const std::uint8_t* src, std::size_t count, Field field, std::vector<float>& out) {
  const std::size_t start = out.size();
  out.resize(start + count);
  decode_samples_be(src, count, field, out.data() + start);
}

}  // namespace velloc::parsing::util
