/*
 * Tests D2xxConnection against a FakeD2xxDriver. The driver records each driver call as text, can
 * be told to fail named calls, hold reads or report the device gone, and counts open handles and
 * closes. Each test gets a fresh driver that lists one device, FT01. The fixture's open() creates
 * a connection and then clears the call record, so later expectations see only the calls a test
 * makes itself. Expected call lists check which driver calls are made and in what order, and
 * logging::Capture checks the span names, fields and error texts each operation logs.
 */
#include "connection/d2xx_connection.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <thread>

#include "connection/connection.hpp"
#include "connection/device_list_entry.hpp"
#include "testsupport/async_test_util.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/fake_d2xx_driver.hpp"
#include "testsupport/log_capture.hpp"

namespace kestrova_srv::connection {
namespace d2xx_connection_test {

namespace asio = boost::asio;
using kestrova_srv::testing::block_on;
using Calls = std::vector<std::string>;
using testing::FakeD2xxDriver;
using testsupport::eventually;
using Close = FakeD2xxDriver::Close;

// The five calls a successful opening makes, in order: open by serial number, then data
// characteristics, baud rate (115200 by default), timeouts and flow control.
// RefusedSettingDuringOpeningClosesDevice compares against prefixes of this list.
const Calls kOpening = {"FT_OpenEx(FT01,1)", "FT_SetDataCharacteristics(8,0,0)", "FT_SetBaudRate(115200)",
                        "FT_SetTimeouts(5,5)", "FT_SetFlowControl(0x0000,0,0)"};

// Views the characters of text as bytes without copying, so the view is valid only while the
// string it was made from lives; the tests pass literals, which last for the whole run.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class D2xxTest : public ::testing::Test {
 protected:
  void SetUp() override { driver_->devices = {{"FT01", "Board"}}; }

  // Runs the asynchronous D2xxConnection::create to completion through block_on and hands it the
  // fixture's driver, so every call lands in its record; baud defaults to the rate kOpening
  // expects.
  Result<D2xxConnection> create(const std::string& serial, std::uint32_t baud = 115200) {
    return block_on([&] { return D2xxConnection::create(serial, baud, {}, driver_); });
  }
  // Opens FT01 and clears the call record, so each test's expected calls start after the opening.
  D2xxConnection open() {
    auto c = create("FT01");
    EXPECT_TRUE(c.ok());
    driver_->clear_calls();
    return std::move(*c);
  }

  std::shared_ptr<FakeD2xxDriver> driver_ = std::make_shared<FakeD2xxDriver>();
};

TEST_F(D2xxTest, OpensAndConfiguresInOrder) {
  logging::Capture capture;
  auto c = create("FT01");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(driver_->calls(), kOpening);
  auto info = block_on([&] { return c->info(); });
  ASSERT_TRUE(info.ok());
  // No COM port is known for this device, so it is nullopt and serializes as null.
  EXPECT_EQ(*info, (D2xxConnectionInfo{"FT01", std::nullopt, 115200, false}));
  EXPECT_EQ(info->serialize().dump(), R"({"serial_number":"FT01","com_port":null,"baud_rate":115200,"rts_cts":false})");

  // Every event logged while opening sits under the "new" span. Events with a second, inner span
  // come from setters run by the opening, and only set_baud_rate and set_flow_control_rts_cts log
  // there, one event each.
  std::vector<std::string> inner_spans;
  for (const auto& event : capture.events()) {
    ASSERT_FALSE(event.spans.empty());
    EXPECT_EQ(event.spans[0].name, "new");
    if (event.spans.size() == 2) inner_spans.push_back(event.spans[1].name);
  }
  EXPECT_EQ(inner_spans, (std::vector<std::string>{"set_baud_rate", "set_flow_control_rts_cts"}));
  EXPECT_EQ(capture.events().back().message, "Setting flow control (RTS/CTS) to false");
  EXPECT_TRUE(capture.errors().empty());
}

TEST_F(D2xxTest, RefusesUnknownAndNulSerialNumbers) {
  struct Case {
    std::string serial;
    Calls calls;
  };
  // "NOPE" reaches the driver, whose FT_OpenEx fails. The serial with an embedded NUL is refused
  // before any driver call, so its call list is empty. Both cases end as ConnectionFailed with one
  // logged error.
  const Case cases[] = {
      {"NOPE", {"FT_OpenEx(NOPE,1)"}}, {std::string("FT01\0X", 6), {}},  // would open FT01 if handed to the driver
  };
  for (const Case& c : cases) {
    driver_->clear_calls();
    logging::Capture capture;
    auto connection = create(c.serial, 9600);
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error(), ConnectionError::ConnectionFailed);
    EXPECT_EQ(driver_->calls(), c.calls);
    EXPECT_EQ(capture.errors(), std::vector<std::string>{"failed to connect"});
    auto events = capture.events();
    // The last event's outer span is "new"; its first field is the serial and its second is the
    // requested baud, 9600 here.
    const auto& span = events.back().spans.at(0);
    EXPECT_EQ(span.name, "new");
    EXPECT_EQ(span.fields.at(0).name, "serial");
    EXPECT_EQ(span.fields.at(1).value, "9600");
  }
}

// A setting refused while opening stops the opening there and closes the
// device again, so that it can be opened afresh.
TEST_F(D2xxTest, RefusedSettingDuringOpeningClosesDevice) {
  // calls_before_close counts the kOpening calls made up to and including the refused one;
  // FT_SetDataCharacteristics is the second call, so 2 means FT_OpenEx and it, then FT_Close. A
  // refused data-characteristics call logs only the opening's error (1); each later setter also
  // logs its own (2).
  struct Case {
    std::string failing;
    std::size_t calls_before_close;
    std::size_t error_events;  // the setter's own and the opening's
  };
  const Case cases[] = {
      {"FT_SetDataCharacteristics", 2, 1},
      {"FT_SetBaudRate", 3, 2},
      {"FT_SetTimeouts", 4, 2},
      {"FT_SetFlowControl", 5, 2},
  };
  for (const Case& c : cases) {
    driver_->clear_calls();
    driver_->failing = {c.failing};
    logging::Capture capture;
    auto connection = create("FT01");
    ASSERT_FALSE(connection.ok()) << c.failing;
    EXPECT_EQ(connection.error(), ConnectionError::ConfigurationFailed);
    Calls expected(kOpening.begin(), kOpening.begin() + static_cast<long>(c.calls_before_close));
    expected.push_back("FT_Close");
    EXPECT_EQ(driver_->calls(), expected) << c.failing;
    EXPECT_EQ(capture.errors(), Calls(c.error_events, "failed to configure connection")) << c.failing;
    // No handle stays open after any failed opening.
    EXPECT_EQ(driver_->open_handles(), 0);
  }
  // Each of the four failed openings adds one close record, all equal to Close{true, false}, the
  // same record a last-copy close leaves in LastCopyClosesTheDevice.
  EXPECT_EQ(driver_->closes(), std::vector<Close>(std::size(cases), Close{true, false}));
  driver_->failing.clear();
  // With failures cleared, the same serial opens again, which shows the earlier openings let go of
  // the device.
  EXPECT_TRUE(create("FT01").ok());
}

TEST_F(D2xxTest, SettingsAreSharedByCopiesAndKeptWhenRefused) {
  D2xxConnection c = open();
  // The copy is made before any setting changes, so its reading 230400 below shows that copies
  // share one settings state.
  D2xxConnection copy = c;
  ASSERT_TRUE(block_on([&] { return c.set_baud_rate(115200); }).ok());
  ASSERT_TRUE(block_on([&] { return c.set_baud_rate(230400); }).ok());
  EXPECT_EQ(block_on([&] { return copy.info(); })->baud_rate, 230400u);

  driver_->failing = {"FT_SetBaudRate", "FT_SetFlowControl"};
  EXPECT_EQ(block_on([&] { return copy.set_baud_rate(9600); }).error(), ConnectionError::ConfigurationFailed);
  EXPECT_EQ(block_on([&] { return copy.set_flow_control_rts_cts(true); }).error(),
            ConnectionError::ConfigurationFailed);
  // Refused settings leave the stored values unchanged, seen through the other copy: the rate
  // stays 230400 and RTS/CTS stays off.
  EXPECT_EQ(c.baud_rate(), 230400u);
  EXPECT_FALSE(c.flow_control_rtscts());

  driver_->failing.clear();
  logging::Capture capture;
  ASSERT_TRUE(block_on([&] { return copy.set_flow_control_rts_cts(true); }).ok());
  EXPECT_TRUE(c.flow_control_rtscts());
  // Turning RTS/CTS on sends flow-control value 0x0100, where the opening sent 0x0000 for off.
  EXPECT_EQ(driver_->calls().back(), "FT_SetFlowControl(0x0100,0,0)");
  EXPECT_EQ(capture.events().back().message, "Setting flow control (RTS/CTS) to true");
}

TEST_F(D2xxTest, TimeoutsInWholeMilliseconds) {
  D2xxConnection c = open();
  using std::chrono::microseconds;
  // Timeouts are cut to whole milliseconds, not rounded: 2900 µs becomes 2 and 0 stays 0.
  ASSERT_TRUE(block_on([&] { return c.set_timeouts(microseconds(2900), microseconds(0)); }).ok());
  EXPECT_EQ(driver_->calls(), Calls{"FT_SetTimeouts(2,0)"});

  // What the driver's 32-bit millisecond count cannot carry is refused before any call.
  logging::Capture capture;
  // 50 days is 1200 hours: 4,320,000 s, or 4,320,000,000 ms, above the 4,294,967,295 a 32-bit
  // count holds. The one call in the record is still the earlier FT_SetTimeouts.
  auto too_long = block_on([&] { return c.set_timeouts(std::chrono::hours(24 * 50), microseconds(0)); });
  EXPECT_EQ(too_long.error(), ConnectionError::ConfigurationFailed);
  EXPECT_EQ(driver_->calls().size(), 1u);
  EXPECT_EQ(capture.errors(), Calls{"failed to configure connection"});
  auto events = capture.events();
  const auto& span = events.back().spans.at(0);
  EXPECT_EQ(span.name, "set_timeouts");
  // The set_timeouts span logs the refused durations in their debug form.
  EXPECT_EQ(span.fields.at(0).value, "4320000s");
  EXPECT_EQ(span.fields.at(1).value, "0ns");
}

TEST_F(D2xxTest, ReadsAndWritesOneDriverCallEach) {
  D2xxConnection c = open();
  std::array<std::uint8_t, 4096> buffer{};
  // A read with nothing waiting returns 0 bytes rather than an error.
  auto nothing = block_on([&] { return c.recv(buffer); });
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(*nothing, 0u);

  // Each recv makes exactly one FT_Read that asks for the whole buffer, 4096 bytes, and returns
  // the count the driver delivered.
  driver_->add_read_data("0123456789");
  auto got = block_on([&] { return c.recv(buffer); });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 10u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 10), "0123456789");

  // With the driver taking only 3 bytes per write, send returns 3 after one FT_Write of all six
  // bytes and makes no further call for the rest.
  driver_->write_limit = 3;
  auto sent = block_on([&] { return c.send(bytes("abcdef")); });
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 3u);
  EXPECT_EQ(driver_->calls(), (Calls{"FT_Read(4096)", "FT_Read(4096)", "FT_Write(abcdef)"}));
}

// An unplugged device fails every read and write: the link reports Timeout,
// and a send through the Connection reports Unknown.
TEST_F(D2xxTest, FailedTransfersAreTimeouts) {
  D2xxConnection c = open();
  driver_->failing = {"FT_Read", "FT_Write"};
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_EQ(block_on([&] { return c.recv(buffer); }).error(), ConnectionError::Timeout);
  EXPECT_EQ(block_on([&] { return c.send(bytes("x")); }).error(), ConnectionError::Timeout);
  // Wrapping the link in a Connection changes the error a failed send reports from Timeout to
  // Unknown.
  Connection connection(c);
  EXPECT_EQ(block_on([&] { return connection.send(bytes("x")); }).error(), ConnectionError::Unknown);
}

// A device the driver reports gone is told apart from a failed transfer, so
// that a reader stops instead of retrying for ever.
TEST_F(D2xxTest, ReadOfUnpluggedDeviceIsDisconnected) {
  D2xxConnection c = open();
  // Once the driver reports the device gone, recv reports Disconnected instead of Timeout.
  driver_->gone = true;
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_EQ(block_on([&] { return c.recv(buffer); }).error(), ConnectionError::Disconnected);
}

// Releasing the last copy returns once the device is closed.
TEST_F(D2xxTest, ReleaseOfLastCopyWaitsForTheClose) {
  D2xxConnection c = open();
  // Awaiting release of the only copy completes the close, so open_handles is 0 at once, with no
  // polling as in LastCopyClosesTheDevice.
  block_on([&] { return Connection::release(Connection(std::move(c))); });
  EXPECT_EQ(driver_->open_handles(), 0);
}

TEST_F(D2xxTest, ClearBuffersPurgesReceiveThenTransmit) {
  D2xxConnection c = open();
  ASSERT_TRUE(block_on([&] { return c.clear_buffers(); }).ok());
  EXPECT_EQ(driver_->calls(), (Calls{"FT_Purge(1)", "FT_Purge(2)"}));

  driver_->clear_calls();
  // When the first purge fails, the second is not attempted; the error is logged as "some other
  // error" under the clear_input_buffer span and returned as Unknown.
  driver_->failing = {"FT_Purge"};
  logging::Capture capture;
  EXPECT_EQ(block_on([&] { return c.clear_buffers(); }).error(), ConnectionError::Unknown);
  EXPECT_EQ(driver_->calls(), Calls{"FT_Purge(1)"});
  EXPECT_EQ(capture.errors(), Calls{"some other error"});
  EXPECT_EQ(capture.events().back().spans.at(0).name, "clear_input_buffer");
}

// The COM-port query needs no lock and answers at once; the description waits
// for a read that holds the device.
TEST_F(D2xxTest, DescriptionWaitsForReadButComPortDoesNot) {
  D2xxConnection c = open();
  // From here each FT_Read blocks in the driver until release_reads.
  driver_->hold_reads();
  asio::io_context ioc;
  bool com_port_unknown = false, described = false, described_before_release = false;
  asio::co_spawn(
      asio::make_strand(ioc),
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 64> buffer{};
        co_await c.recv(buffer);
      },
      asio::detached);
  asio::co_spawn(
      asio::make_strand(ioc),
      [&]() -> asio::awaitable<void> {
        // Posting to the executor lets other work run, so this loop waits for the read to start
        // without blocking a thread.
        auto yield = [&]() { return asio::post(ioc.get_executor(), asio::use_awaitable); };
        while (!driver_->read_in_progress()) co_await yield();
        // com_port answers while the read is still held; no COM port is known here, so the result
        // is Unknown.
        auto port = co_await c.com_port();
        com_port_unknown = !port.ok() && port.error() == ConnectionError::Unknown;
        // The description request gets its own strand, so this coroutine can go on while the
        // request waits.
        asio::co_spawn(
            asio::make_strand(ioc),
            [&]() -> asio::awaitable<void> {
              auto text = co_await c.description();
              described = text.ok() && *text == "Board";
            },
            asio::detached);
        // A hundred yields give the description ample chance to finish; described still being
        // false afterwards shows it is waiting for the held read.
        for (int i = 0; i < 100; ++i) co_await yield();
        described_before_release = described;
        driver_->release_reads();
      },
      asio::detached);
  kestrova_srv::testing::run_threads(ioc, 4);
  EXPECT_TRUE(com_port_unknown);
  EXPECT_FALSE(described_before_release);
  EXPECT_TRUE(described);
}

TEST_F(D2xxTest, DeviceListEntryOfOpenLink) {
  D2xxConnection c = open();
  // A description whose bytes are not valid UTF-8 has the bad byte replaced by U+FFFD, the three
  // bytes \xEF\xBF\xBD in the expected JSON.
  driver_->info_description = std::string("Bo\xFFrd", 5);
  auto entry = block_on([&] { return DeviceListEntry::from_connection(Connection(c)); });
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->serialize().dump(), R"({"D2xx":{"serial_number":"FT01","com_port":null,"index":0,"description":"Bo)"
                                       "\xEF\xBF\xBD"
                                       R"(rd"}})");
  // With FT_GetDeviceInfo failing, no list entry is made and the description reports Unknown.
  driver_->failing = {"FT_GetDeviceInfo"};
  EXPECT_FALSE(block_on([&] { return DeviceListEntry::from_d2xx(c); }).has_value());
  EXPECT_EQ(block_on([&] { return c.description(); }).error(), ConnectionError::Unknown);
}

// The device closes when the last copy goes, on the blocking pool: closing is a
// USB transfer that must not hold up the thread that let go.
TEST_F(D2xxTest, LastCopyClosesTheDevice) {
  // Dropping the original while a Connection copy lives leaves the handle open, and the copy can
  // still send.
  std::optional<D2xxConnection> original = open();
  std::optional<Connection> copy = Connection(*original);
  original.reset();
  EXPECT_EQ(driver_->open_handles(), 1);
  EXPECT_TRUE(block_on([&] { return copy->send(bytes("go")); }).ok());
  copy.reset();
  // The close runs on the blocking pool after the last copy goes, so the test polls for it.
  ASSERT_TRUE(eventually([&] { return driver_->open_handles() == 0; }));
  // Only the send and the close appear, because open() cleared the opening's calls.
  EXPECT_EQ(driver_->calls(), (Calls{"FT_Write(go)", "FT_Close"}));
  EXPECT_EQ(driver_->closes(), (std::vector<Close>{Close{true, false}}));
}

// Every copy, the one the read was called on included, goes while the read
// waits in the driver: the device stays open until the read has returned.
TEST_F(D2xxTest, DeviceOutlivesReadInProgress) {
  std::optional<D2xxConnection> c = open();
  // The data is queued before reads are held, so the held read returns it once released.
  driver_->add_read_data("late");
  driver_->hold_reads();
  asio::io_context ioc;
  std::optional<Result<std::size_t>> got;
  std::array<std::uint8_t, 64> buffer{};
  asio::co_spawn(
      asio::make_strand(ioc), [&]() -> asio::awaitable<void> { got = co_await c->recv(buffer); }, asio::detached);
  // The context runs on its own thread, so this thread can drop the connection while the read is
  // blocked.
  std::thread runner([&] { ioc.run(); });
  ASSERT_TRUE(eventually([&] { return driver_->read_in_progress(); }));
  // Drops the only remaining copy while the read is still in the driver.
  c.reset();
  EXPECT_EQ(driver_->open_handles(), 1);
  driver_->release_reads();
  runner.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok());
  // The held read still returns the 4 bytes of "late".
  EXPECT_EQ(**got, 4u);
  ASSERT_TRUE(eventually([&] { return driver_->open_handles() == 0; }));
  EXPECT_EQ(driver_->closes(), (std::vector<Close>{Close{true, false}}));
}

}  // namespace d2xx_connection_test
}  // namespace kestrova_srv::connection
