/*
 * Builds, on the first call, one table holding the decimal text and length of every 16-bit value;
 * each later call returns that same table.
 */
#include "velloc/export/cell_text.hpp"

#include <array>
#include <memory>

namespace velloc::csv::detail {

const ShortText* u16_texts() {
  static const auto table = [] {
    auto texts = std::make_unique<std::array<ShortText, 65536>>();
    for (std::uint32_t v = 0; v < texts->size(); ++v) {
      ShortText& t = (*texts)[v];
      t = ShortText{};
      t.length = static_cast<std::uint8_t>(write_uint(t.text, v) - t.text);
    }
    return texts;
  }();
  return table->data();
}

}  // namespace velloc::csv::detail
