#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "async_test_util.hpp"
#include "connection/connection.hpp"
#include "connection/device_list_entry.hpp"

namespace kestrova_srv::connection {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using kestrova_srv::testing::block_on;

// A board socket and the receiver socket connected to it, on one loopback.
struct Link {
  asio::io_context ioc;
  udp::socket board{ioc};
  UdpSocket receiver = std::make_shared<udp::socket>(ioc);

  bool open(const char* loopback) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(loopback);
    board.open(address.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) board.bind({address, 0}, ec);
    if (!ec) receiver->open(address.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) receiver->bind({address, 0}, ec);
    if (!ec) receiver->connect(board.local_endpoint(), ec);
    return !ec;
  }
};

class UdpTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UdpTest, SendsOneDatagramToTheBoardAndDescribesBothEnds) {
  Link link;
  if (!link.open(GetParam())) GTEST_SKIP() << "no loopback for " << GetParam();
  Connection connection(link.receiver);
  Connection copy = connection;

  const std::uint8_t payload[] = {0xAD, 0x00, 0x01, 0x02, 0x03};
  auto sent = block_on(link.ioc, [&] { return copy.send(payload); });
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, sizeof(payload));

  std::array<std::uint8_t, 64> buffer{};
  udp::endpoint from;
  std::size_t n = link.board.receive_from(asio::buffer(buffer), from);
  EXPECT_EQ(n, sizeof(payload));
  EXPECT_TRUE(std::equal(payload, payload + sizeof(payload), buffer.begin()));
  EXPECT_EQ(from, link.receiver->local_endpoint());
  link.board.non_blocking(true);
  boost::system::error_code ec;
  link.board.receive_from(asio::buffer(buffer), from, 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);  // exactly one datagram

  auto info = block_on(link.ioc, [&] { return ConnectionInfo::from(connection); });
  ASSERT_TRUE(info.ok());
  auto board = link.board.local_endpoint();
  auto receiver = link.receiver->local_endpoint();
  nlohmann::ordered_json expected{{"board_ip", GetParam()},
                                  {"board_port", board.port()},
                                  {"receiver_ip", GetParam()},
                                  {"receiver_port", receiver.port()}};
  EXPECT_EQ(info->serialize().dump(), expected.dump());
  EXPECT_FALSE(block_on(link.ioc, [&] { return DeviceListEntry::from_connection(connection); }).has_value());
  EXPECT_EQ(connection.kind_name(), "Udp");
}

TEST_P(UdpTest, UnconnectedOrClosedSocket) {
  Link link;
  if (!link.open(GetParam())) GTEST_SKIP() << "no loopback for " << GetParam();
  auto lone = std::make_shared<udp::socket>(link.ioc, udp::endpoint(asio::ip::make_address(GetParam()), 0));
  auto info = block_on(link.ioc, [&] { return ConnectionInfo::from(Connection(lone)); });
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), ConnectionError::Disconnected);

  Connection connection(link.receiver);
  link.receiver->close();
  const std::uint8_t byte = 1;
  EXPECT_EQ(block_on(link.ioc, [&] { return connection.send(std::span(&byte, 1)); }).error(), ConnectionError::Unknown);
  EXPECT_EQ(block_on(link.ioc, [&] { return ConnectionInfo::from(connection); }).error(), ConnectionError::Disconnected);
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "v4" : "v6"); });

}  // namespace
}  // namespace kestrova_srv::connection
