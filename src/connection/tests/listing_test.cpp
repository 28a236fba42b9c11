/*
 * Tests the device listing against a made-up sysfs tree and /dev, a fake D2XX driver, and the real
 * backends. SerialListingTest builds a temporary `class` and `dev` directory per test;
 * D2xxListingTest hands its own FakeD2xxDriver to the listing and then checks the driver calls it
 * saw. Failures are checked both as `ConnectionError::ListingFailed` and as the captured error log
 * with its span.
 */
#include "connection/listing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testsupport/fake_d2xx_driver.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrova_srv::connection {
namespace listing_test {

namespace fs = std::filesystem;
using testing::FakeD2xxDriver;
using D2xx = DeviceListEntry::D2xx;

// `std::get` throws if an entry is not a Serial entry, so this helper only suits serial listings.
std::vector<std::string> ports_of(const std::vector<DeviceListEntry>& entries) {
  std::vector<std::string> ports;
  for (const auto& e : entries) ports.push_back(std::get<DeviceListEntry::Serial>(e.value).port);
  return ports;
}

// A tty class directory and a /dev of our own making.
class SerialListingTest : public ::testing::Test {
 protected:
  // The `device` link target need not exist; the test below shows a terminal is listed only when
  // it has both this link and a node under `dev`.
  void add(const std::string& name, bool has_device, bool has_node) {
    fs::create_directories(dir_ / "class" / name);
    if (has_device) fs::create_directory_symlink("../../devices/x", dir_ / "class" / name / "device");
    if (has_node) std::ofstream(dir_ / "dev" / name);
  }
  std::string class_dir() const { return (dir_ / "class").string(); }
  std::string dev_dir() const { return (dir_ / "dev").string(); }

  // Both directories exist from the start, so a test that adds nothing gets an empty listing
  // rather than a missing directory.
  void SetUp() override {
    fs::create_directories(dir_ / "class");
    fs::create_directories(dir_ / "dev");
  }
  testsupport::TempDir dir_;
};

TEST_F(SerialListingTest, ListsTerminalsOfDevicesWithNodes) {
  add("ttyUSB0", true, true);
  add("tty1", false, true);   // a virtual terminal: no device
  add("ttyS9", true, false);  // no node under /dev
  add("ttyACM0", true, true);
  auto entries = list_serial_devices({}, class_dir(), dev_dir());
  ASSERT_TRUE(entries.ok());
  auto ports = ports_of(*entries);
  std::sort(ports.begin(), ports.end());  // directory order is the file system's
  EXPECT_EQ(ports, (std::vector<std::string>{dev_dir() + "/ttyACM0", dev_dir() + "/ttyUSB0"}));
}

TEST_F(SerialListingTest, UnreadableClassDirectoryFails) {
  std::ofstream(dir_ / "not_a_dir");
  // A missing path and a regular file standing in for the class directory must both fail the same
  // way.
  for (std::string bad : {(dir_ / "missing").string(), (dir_ / "not_a_dir").string()}) {
    logging::Capture capture;
    EXPECT_EQ(list_serial_devices({}, bad, dev_dir()).error(), ConnectionError::ListingFailed);
    auto events = capture.events();
    ASSERT_EQ(capture.errors(), std::vector<std::string>{"failed to list devices"});
    // The error is logged inside the `list_serial_devices` span.
    EXPECT_EQ(events.back().spans.at(0).name, "list_serial_devices");
  }
}

class D2xxListingTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeD2xxDriver> driver_ = std::make_shared<FakeD2xxDriver>();
};

// Sorted by open flag, speed, type, IDs, serial number and description; a
// device without serial number is not listed but keeps its place.
TEST_F(D2xxListingTest, OrderAndIndexOfTheDeviceList) {
  using namespace d2xx;
  // Sorting by open flag, then speed, puts OPEN1 last and the two 2232H high-speed devices first.
  // Among those, "" < "HS-A" < "HS-B" by serial number, so the blank device takes index 0.
  driver_->devices = {
      {"OPEN1", "Busy", FT_FLAGS_OPENED | FT_FLAGS_HISPEED, FT_DEVICE_232H, 0x04036014},
      {"FULL2", "Slow", 0, FT_DEVICE_232R, 0x04036001},
      {"HS-B", "Fast", FT_FLAGS_HISPEED, FT_DEVICE_2232H, 0x04036010},
      {"", "Blank", FT_FLAGS_HISPEED, FT_DEVICE_2232H, 0x04036010},
      {"HS-A", "Fast", FT_FLAGS_HISPEED, FT_DEVICE_2232H, 0x04036010},
      {"FULL1", "Slow\xFF", 0, FT_DEVICE_232R, 0x04036001},
  };
  logging::Capture capture;
  auto entries = list_d2xx_devices({}, driver_);
  ASSERT_TRUE(entries.ok());
  // The indexes are positions in the sorted list: the blank keeps 0, so HS-A is 1 and OPEN1 is 5.
  // FULL1 sorts before FULL2 by serial even though its description differs. Its invalid byte \xFF
  // comes back as the replacement character.
  std::vector<DeviceListEntry> expected = {
      {D2xx{"HS-A", std::nullopt, 1, "Fast"}},
      {D2xx{"HS-B", std::nullopt, 2, "Fast"}},
      {D2xx{"FULL1", std::nullopt, 3, "Slow\xEF\xBF\xBD"}},
      {D2xx{"FULL2", std::nullopt, 4, "Slow"}},
      {D2xx{"OPEN1", std::nullopt, 5, "Busy"}},
  };
  EXPECT_EQ(*entries, expected);
  // Listing only inspects: no device is opened.
  EXPECT_EQ(driver_->calls(), (std::vector<std::string>{"FT_CreateDeviceInfoList", "FT_GetDeviceInfoList(6)"}));
  EXPECT_TRUE(capture.errors().empty());
}

TEST_F(D2xxListingTest, EmptyAndFailingLists) {
  auto empty = list_d2xx_devices({}, driver_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // With a count of zero, the listing stops after the first call and never asks for the list.
  EXPECT_EQ(driver_->calls(), std::vector<std::string>{"FT_CreateDeviceInfoList"});

  driver_->devices = {{"FT01", "Board"}};
  // A failure at either step of the two-step enumeration yields ListingFailed and one logged
  // error.
  for (std::string failing : {"FT_CreateDeviceInfoList", "FT_GetDeviceInfoList"}) {
    driver_->failing = {failing};
    logging::Capture capture;
    EXPECT_EQ(list_d2xx_devices({}, driver_).error(), ConnectionError::ListingFailed);
    EXPECT_EQ(capture.errors(), std::vector<std::string>{"failed to list devices"});
  }
}

// The D3XX library is not loaded in this process.
TEST_F(D2xxListingTest, AllKindsTogether) {
  driver_->devices = {{"FT01", "Board"}};
  logging::Capture capture;
  // The D2XX entries come after all serial entries. The D3XX failure is logged but does not fail
  // the whole listing.
  auto all = list_devices(driver_);
  ASSERT_TRUE(all.ok());  // the serial listing works on any Linux
  ASSERT_FALSE(all->empty());
  EXPECT_EQ(all->back(), (DeviceListEntry{D2xx{"FT01", std::nullopt, 0, "Board"}}));
  for (std::size_t i = 0; i + 1 < all->size(); ++i)
    EXPECT_TRUE(std::holds_alternative<DeviceListEntry::Serial>((*all)[i].value));
  EXPECT_EQ(capture.errors(), std::vector<std::string>{"failed to list devices"});
  EXPECT_EQ(capture.events().back().spans.at(0).name, "list_d3xx_devices");

  // The D2XX part failing also leaves the combined listing successful.
  driver_->failing = {"FT_CreateDeviceInfoList"};
  auto serial_only = list_devices(driver_);
  EXPECT_TRUE(serial_only.ok());
}

// The real backends of this machine: no USB converters are attached, so the
// D2XX listing is empty or fails, and the whole listing still succeeds.
TEST(RealListingTest, RunsOnThisMachine) {
  // With no arguments the real driver is used, so either outcome is accepted.
  auto d2xx = list_d2xx_devices();
  if (d2xx.ok()) {
    for (const auto& e : *d2xx) EXPECT_TRUE(std::holds_alternative<D2xx>(e.value));
  } else {
    EXPECT_EQ(d2xx.error(), ConnectionError::ListingFailed);
  }
  auto serial = list_serial_devices();
  ASSERT_TRUE(serial.ok());
  for (const auto& port : ports_of(*serial)) EXPECT_TRUE(port.starts_with("/dev/"));
  EXPECT_TRUE(list_devices().ok());
}

}  // namespace listing_test
}  // namespace kestrova_srv::connection
