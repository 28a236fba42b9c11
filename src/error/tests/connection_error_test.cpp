/*
 * Checks each error kind's numeric value and display text.
 */
#include "error/connection_error.hpp"

#include <gtest/gtest.h>

namespace kestrova_srv::error {
namespace connection_error_test {

TEST(ConnectionErrorTest, DisplayTextsAndCodes) {
  struct Case {
    ConnectionError error;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {ConnectionError::ConnectionFailed, 0, "failed to connect"},
      {ConnectionError::Disconnected, 1, "cannot communicate because the connection was dropped"},
      {ConnectionError::ConfigurationFailed, 2, "failed to configure connection"},
      {ConnectionError::Timeout, 3, "operation took too long"},
      {ConnectionError::ListingFailed, 4, "failed to list devices"},
      {ConnectionError::Unknown, 5, "some other error"},
  };
  for (const Case& c : cases) {
    // The codes are fixed by the enum's explicit values, so reordering the enumerators must not
    // change them.
    EXPECT_EQ(static_cast<int>(c.error), c.code);
    EXPECT_EQ(display(c.error), c.text);
  }
  // The underlying std::uint8_t keeps the enum at one byte.
  static_assert(sizeof(ConnectionError) == 1);
}

}  // namespace connection_error_test
}  // namespace kestrova_srv::error
