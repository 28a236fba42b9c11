// The D3XX driver library slot filled with a stand-in library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "connection/connection.hpp"
#include "connection/d3xx_loader.hpp"
#include "connection/listing.hpp"
#include "connection/slot/d3xx_library_slot.hpp"
#include "testsupport/async_test_util.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/log_capture.hpp"

namespace kestrova_srv::connection {
namespace d3xx_loaded_test {

using kestrova_srv::testing::block_on;
using testsupport::eventually;

// The stand-in's control functions.
struct Fake {
  // Function pointers looked up once per suite in the library loaded into the D3XX slot; they set
  // and read that library's device list, forced failures, read data, recorded calls and close
  // count.
  void (*reset)();
  void (*add_device)(const char*, std::size_t, const char*, std::size_t, void*);
  void (*fail)(const char*);
  void (*set_read_data)(const std::uint8_t*, std::size_t);
  const char* (*calls)();
  std::uint64_t (*closes)();

  // Passes pointers with explicit lengths, so texts holding any bytes reach the library unchanged;
  // a device added without a handle gets nullptr.
  void add(std::string_view serial, std::string_view description, void* handle = nullptr) const {
    add_device(serial.data(), serial.size(), description.data(), description.size(), handle);
  }
};

class D3xxLoadedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The slot loads the library first; dlopen with RTLD_NOLOAD then only returns a handle to that
    // already loaded copy, so the control functions act on the same library the code under test
    // calls.
    ASSERT_TRUE(d3xx_slot::load(KESTROVA_FAKE_FTD3XX));
    void* library = dlopen(KESTROVA_FAKE_FTD3XX, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    fake_ =
        Fake{reinterpret_cast<void (*)()>(dlsym(library, "fake_d3xx_reset")),
             reinterpret_cast<void (*)(const char*, std::size_t, const char*, std::size_t, void*)>(
                 dlsym(library, "fake_d3xx_add_device")),
             reinterpret_cast<void (*)(const char*)>(dlsym(library, "fake_d3xx_fail")),
             reinterpret_cast<void (*)(const std::uint8_t*, std::size_t)>(dlsym(library, "fake_d3xx_set_read_data")),
             reinterpret_cast<const char* (*)()>(dlsym(library, "fake_d3xx_calls")),
             reinterpret_cast<std::uint64_t (*)()>(dlsym(library, "fake_d3xx_closes"))};
  }
  void SetUp() override {
    // Clears the library's state, then reads the close count that TearDown measures against, so
    // closes from earlier tests are not counted.
    fake_.reset();
    closes_before_ = fake_.closes();
  }
  // Devices close on the blocking pool once their last copy goes: wait for
  // them, so that no close lands in the next test's calls.
  void TearDown() override {
    // Each adopt must be matched by one close before the next test starts.
    EXPECT_TRUE(eventually([&] { return fake_.closes() - closes_before_ == adopted_; }));
  }

  static std::string calls() { return fake_.calls(); }
  D3xxConnection adopt(void* handle, std::string serial) {
    ++adopted_;
    return D3xxConnection::adopt(handle, std::move(serial));
  }

  // Shared by all tests, because the library is loaded only once per suite.
  static inline Fake fake_{};
  void* const handle_ = reinterpret_cast<void*>(0xD3);
  std::uint64_t closes_before_ = 0;
  std::uint64_t adopted_ = 0;
};

// SetUpTestSuite has already filled the slot, and the loader reports that as success.
TEST_F(D3xxLoadedTest, LoaderCountsFilledSlotAsSuccess) { EXPECT_TRUE(connection::load_d3xx_library().ok()); }

// Records without a serial number or with text that is not UTF-8 are left out.
TEST_F(D3xxLoadedTest, ListsDevicesWithReadableTexts) {
  // Of the five records only D3A and D3C remain, in their original order. The empty serial, the
  // serial ending in \xFF and the description ending in a lone \xC3 are dropped.
  fake_.add("D3A", "First");
  fake_.add("", "No serial");
  fake_.add("D3\xFF", "Bad serial");
  fake_.add("D3B", "Bad \xC3");
  fake_.add("D3C", "Third");
  auto entries = list_d3xx_devices();
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0], (DeviceListEntry{DeviceListEntry::D3xx{"D3A", "First"}}));
  EXPECT_EQ((*entries)[1].serialize().dump(), R"({"D3xx":{"serial_number":"D3C","description":"Third"}})");
}

// The device table is as large as the reported count: more than 32 devices
// are listed in full and nothing is written past the table.
TEST_F(D3xxLoadedTest, ListsMoreDevicesThanTheUsualTable) {
  // With 40 devices the table asked for holds 40, while the three devices of
  // DescribesTheOpenDevice still get a table of 32.
  for (int i = 0; i < 40; ++i) fake_.add(std::to_string(i), "Device");
  auto entries = list_d3xx_devices();
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), 40u);
  EXPECT_EQ(calls(), "FT_CreateDeviceInfoList;FT_GetDeviceInfoList(40);");
}

TEST_F(D3xxLoadedTest, ListingFailsWhenTheLibraryDoes) {
  // Either listing call failing on its own makes the whole listing fail.
  for (const char* entry : {"FT_CreateDeviceInfoList", "FT_GetDeviceInfoList"}) {
    fake_.reset();
    fake_.fail(entry);
    logging::Capture capture;
    EXPECT_EQ(list_d3xx_devices().error(), ConnectionError::ListingFailed) << entry;
    EXPECT_EQ(capture.errors(), std::vector<std::string>{"failed to list devices"});
  }
}

TEST_F(D3xxLoadedTest, OpeningIsRefusedWithoutTouchingTheLibrary) {
  fake_.add("D3A", "First");
  // Opening is refused even though a matching device is listed, and no library call is made.
  EXPECT_EQ(block_on([&] { return D3xxConnection::create("D3A"); }).error(), ConnectionError::ConnectionFailed);
  EXPECT_EQ(calls(), "");
}

// The description is found by the device's place in the list.
TEST_F(D3xxLoadedTest, DescribesTheOpenDevice) {
  // Only D3C carries the adopted handle_; it is third in the list, so its details are fetched at
  // index 2.
  fake_.add("D3A", "Other", reinterpret_cast<void*>(0x99));
  fake_.add("D3B", "Unopened");
  fake_.add("D3C", "Mine", handle_);
  {
    Connection connection(adopt(handle_, "D3C"));
    auto info = block_on([&] { return ConnectionInfo::from(connection); });
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->serialize().dump(), R"({"serial_number":"D3C","description":"Mine"})");
    EXPECT_EQ(calls(), "FT_CreateDeviceInfoList;FT_GetDeviceInfoList(32);FT_GetDeviceInfoDetail(2);");
    // No device list entry is made from a D3XX connection.
    EXPECT_FALSE(block_on([&] { return DeviceListEntry::from_connection(connection); }).has_value());
  }
  // The connection's scope has ended, and its close arrives later on the blocking pool.
  EXPECT_TRUE(eventually([] { return calls().ends_with("FT_Close;"); }));
}

TEST_F(D3xxLoadedTest, DescriptionFailures) {
  fake_.add("D3C", "Bad \xFF", handle_);
  D3xxConnection c = adopt(handle_, "D3C");
  auto text = block_on([&] { return c.description(); });
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "");  // not valid text: empty, not an error

  fake_.fail("FT_GetDeviceInfoDetail");
  EXPECT_EQ(block_on([&] { return c.description(); }).error(), ConnectionError::Unknown);
  // A handle that matches no listed device leaves the description Unknown; this adopt still counts
  // toward the closes TearDown waits for.
  D3xxConnection stranger = adopt(reinterpret_cast<void*>(0x77), "X");
  EXPECT_EQ(block_on([&] { return stranger.description(); }).error(), ConnectionError::Unknown);
}

TEST_F(D3xxLoadedTest, PipeTimeoutsWritePipeFirst) {
  D3xxConnection c = adopt(handle_, "D3C");
  using std::chrono::microseconds;
  // Each timeout is cut to whole milliseconds and sent to its pipe. Pipe 2, which send writes to,
  // gets 900 µs as 0 first; pipe 130, which recv reads from, then gets 1500 µs as 1.
  ASSERT_TRUE(block_on([&] { return c.set_timeouts(microseconds(1500), microseconds(900)); }).ok());
  EXPECT_EQ(calls(), "FT_SetPipeTimeout(2,0);FT_SetPipeTimeout(130,1);");

  fake_.reset();
  // When the first pipe's call fails, the second pipe is left alone and one configuration error is
  // logged.
  fake_.fail("FT_SetPipeTimeout02");
  logging::Capture capture;
  EXPECT_EQ(block_on([&] { return c.set_timeouts(microseconds(1500), microseconds(900)); }).error(),
            ConnectionError::ConfigurationFailed);
  EXPECT_EQ(calls(), "FT_SetPipeTimeout(2,0);");
  EXPECT_EQ(capture.errors(), std::vector<std::string>{"failed to configure connection"});
}

TEST_F(D3xxLoadedTest, TransfersAbortTheirPipeOnFailure) {
  D3xxConnection c = adopt(handle_, "D3C");
  const std::string command = "cmd";
  // A successful send writes the three bytes to pipe 2 in one call and returns 3.
  auto sent = block_on([&] { return c.send({reinterpret_cast<const std::uint8_t*>(command.data()), 3}); });
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 3u);
  const std::uint8_t idle[] = {0xFA, 0xCE, 0x01};
  fake_.set_read_data(idle, 3);
  std::array<std::uint8_t, 4096> buffer{};
  // recv asks pipe 130 once and returns the 3 bytes the library held.
  auto got = block_on([&] { return c.recv(buffer); });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 3u);
  EXPECT_EQ(calls(), "FT_WritePipeEx(2,cmd,null);FT_ReadPipe(130);");

  fake_.reset();
  fake_.fail("FT_WritePipeEx");
  fake_.fail("FT_ReadPipe");
  EXPECT_EQ(block_on([&] {
              return c.send({reinterpret_cast<const std::uint8_t*>(command.data()), 3});
            }).error(),
            ConnectionError::Timeout);
  EXPECT_EQ(block_on([&] { return c.recv(buffer); }).error(), ConnectionError::Timeout);
  // Each failed transfer is followed by FT_AbortPipe on its own pipe, and both transfers report
  // Timeout.
  EXPECT_EQ(calls(), "FT_WritePipeEx(2,cmd,null);FT_AbortPipe(2);FT_ReadPipe(130);FT_AbortPipe(130);");
}

}  // namespace d3xx_loaded_test
}  // namespace kestrova_srv::connection
