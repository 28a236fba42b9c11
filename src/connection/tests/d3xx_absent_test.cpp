// The D3XX driver library is not loaded in this process: every D3XX operation
// fails without calling anything, and opening is refused as on every platform
// but one.
#include <gtest/gtest.h>

#include "connection/connection.hpp"
#include "connection/d3xx_loader.hpp"
#include "connection/listing.hpp"
#include "connection/slot/d3xx_library_slot.hpp"
#include "testsupport/async_test_util.hpp"
#include "testsupport/log_capture.hpp"

namespace kestrova_srv::connection {
namespace d3xx_absent_test {

using kestrova_srv::testing::block_on;
using Texts = std::vector<std::string>;

// Without the library, loading reports Unknown, leaves the slot unfilled and resolves no entry
// point.
TEST(D3xxAbsentTest, LoadingFailsAndLeavesSlotEmpty) {
  auto loaded = connection::load_d3xx_library();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), ConnectionError::Unknown);
  EXPECT_FALSE(d3xx_slot::loaded());
  EXPECT_EQ(d3xx_slot::entry_point("FT_CreateDeviceInfoList"), nullptr);
}

TEST(D3xxAbsentTest, OpeningIsRefused) {
  // An empty serial and a named one are refused alike; the serial appears only as the "_serial"
  // field of the "new" span.
  for (std::string serial : {"", "D3XX01"}) {
    logging::Capture capture;
    auto c = block_on([&] { return D3xxConnection::create(serial); });
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), ConnectionError::ConnectionFailed);
    auto events = capture.events();
    // One attempt logs exactly two events: the platform error message, then an event carrying
    // "failed to connect" in its error field.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, logging::Level::Error);
    EXPECT_EQ(events[0].message, "D3XX connections are only supported on Windows");
    EXPECT_EQ(events[1].field("error"), std::optional<std::string>("failed to connect"));
    for (const auto& e : events) {
      ASSERT_EQ(e.spans.size(), 1u);
      EXPECT_EQ(e.spans[0].name, "new");
      EXPECT_EQ(e.spans[0].fields.at(0).name, "_serial");
      EXPECT_EQ(e.spans[0].fields.at(0).value, serial);
    }
  }
}

// Each attempt logs the events of `new`; the opener ends with the first
// attempt's error once its time-out has passed, however many attempts fitted.
TEST(D3xxAbsentTest, RetryingOpenerEndsWithTheFirstError) {
  logging::Capture capture;
  // Even a zero time-out runs one attempt. Its events come first, nested as "new" inside
  // "new_with_timeout", and the opener's own error event ends the list under the outer span only.
  auto c = block_on([&] { return D3xxConnection::new_with_timeout("D3XX01", std::chrono::nanoseconds(0)); });
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), ConnectionError::ConnectionFailed);
  auto events = capture.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].spans.at(1).name, "new");
  EXPECT_EQ(events.back().spans.size(), 1u);
  EXPECT_EQ(events.back().spans[0].name, "new_with_timeout");
  EXPECT_EQ(events.back().field("error"), std::optional<std::string>("failed to connect"));
}

TEST(D3xxAbsentTest, RetryingOpenerRetriesWithinTimeout) {
  logging::Capture capture;
  // Retries start 30 ms, 90 ms, 180 ms ... after the first attempt: a second
  // attempt fits the time-out with a wide margin even on a loaded machine.
  auto c = block_on([&] { return D3xxConnection::new_with_timeout("D3XX01", std::chrono::milliseconds(1000)); });
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), ConnectionError::ConnectionFailed);
  auto events = capture.events();
  std::size_t attempts = 0;
  for (const auto& e : events)
    if (e.message == "D3XX connections are only supported on Windows") ++attempts;
  EXPECT_GE(attempts, 2u);
  // Two events per attempt plus the opener's final one; with 2 attempts that makes 5 events.
  EXPECT_EQ(events.size(), attempts * 2 + 1);
  EXPECT_EQ(events.back().field("error"), std::optional<std::string>("failed to connect"));
}

TEST(D3xxAbsentTest, DeviceOperationsFailWithoutLibrary) {
  // Adopting a handle calls nothing, so the connection exists without the library. Each operation
  // then fails without a call: transfers as Timeout, the description as Unknown, timeouts as
  // ConfigurationFailed.
  D3xxConnection c = D3xxConnection::adopt(reinterpret_cast<d3xx::FT_HANDLE>(0x1), "D3XX01");
  std::array<std::uint8_t, 8> buffer{};
  EXPECT_EQ(block_on([&] { return c.send(buffer); }).error(), ConnectionError::Timeout);
  EXPECT_EQ(block_on([&] { return c.recv(buffer); }).error(), ConnectionError::Timeout);
  EXPECT_EQ(block_on([&] { return c.description(); }).error(), ConnectionError::Unknown);
  EXPECT_EQ(
      block_on([&] { return c.set_timeouts(std::chrono::milliseconds(1), std::chrono::milliseconds(1)); }).error(),
      ConnectionError::ConfigurationFailed);
  Connection connection(c);
  logging::Capture capture;
  // ConnectionInfo needs the description, so it fails as Unknown and logs one "some other error";
  // no device list entry is made either.
  EXPECT_EQ(block_on([&] { return ConnectionInfo::from(connection); }).error(), ConnectionError::Unknown);
  EXPECT_EQ(capture.errors(), Texts{"some other error"});
  EXPECT_FALSE(block_on([&] { return DeviceListEntry::from_connection(connection); }).has_value());
}

TEST(D3xxAbsentTest, ListingFailsForD3xxOnly) {
  logging::Capture capture;
  // The failed listing logs one "failed to list devices" under the list_d3xx_devices span.
  EXPECT_EQ(list_d3xx_devices().error(), ConnectionError::ListingFailed);
  EXPECT_EQ(capture.errors(), Texts{"failed to list devices"});
  EXPECT_EQ(capture.events().back().spans.at(0).name, "list_d3xx_devices");
}

}  // namespace d3xx_absent_test
}  // namespace kestrova_srv::connection
