#include <gtest/gtest.h>

#include "web_api/models/board_models.hpp"
#include "web_api/models/config_models.hpp"

namespace kestrova_srv::web_api::models {
namespace hex_fields_test {

using Bytes = std::vector<std::uint8_t>;

TEST(HexTest, PackagesToAndFromBytes) {
  const Bytes raw[] = {{0x0A, 0xFF}, {}};
  EXPECT_EQ(DataPackages::from_raw(raw).packages, (std::vector<std::string>{"0aff", ""}));
  EXPECT_EQ(*(DataPackages{{"0AfF", ""}}.to_bytes()), (std::vector<Bytes>{{0x0A, 0xFF}, {}}));

  auto bad = (DataPackages{{"00", "0", "zz"}}).to_bytes();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, common::HexError::Kind::OddLength);
}

// The stop words are decoded events first: a bad events text is the failure,
// whatever answers holds. Any model text is kept as it is.
TEST(HexTest, DataFormatConfigGivesThePackagerConfiguration) {
  using workers::packager::PackagerConfig;
  using K = common::HexError::Kind;
  EXPECT_EQ(*(DataFormatConfig{"No Such Board ", "FAce", "ad"}.parse()),
            (PackagerConfig{"No Such Board ", {0xFA, 0xCE}, {0xAD}}));
  EXPECT_EQ(*(DataFormatConfig{"m", "", ""}.parse()), (PackagerConfig{"m", {}, {}}));
  EXPECT_EQ((DataFormatConfig{"m", "abc", "zz"}.parse().error()), (common::HexError{K::OddLength, 3}));
  EXPECT_EQ((DataFormatConfig{"m", "00", "0z"}.parse().error()), (common::HexError{K::InvalidCharacter, 1, 'z'}));
}

}  // namespace hex_fields_test
}  // namespace kestrova_srv::web_api::models
