/*
 * Checks ConnectionInfoResponse::create for three outcomes: no link gives the default,
 * disconnected reply; a UDP link that has a peer is described as "udp" with both endpoints; and a
 * link whose description fails passes that error on instead of a reply.
 */
#include <gtest/gtest.h>

#include <memory>

#include "connection/connection.hpp"
#include "testsupport/async_test_util.hpp"
#include "web_api/models/connection_replies.hpp"

namespace kestrova_srv::web_api::models {
namespace connection_info_response_test {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

TEST(ConnectionInfoResponseTest, NoLinkIsNotConnected) {
  auto reply = testing::block_on([] { return ConnectionInfoResponse::create(std::nullopt); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, ConnectionInfoResponse{});
  // Absent type and info are written as null, not left out, and the keys keep this order.
  EXPECT_EQ(reply->to_json().dump(), R"({"connected":false,"connection_type":null,"connection_info":null})");
}

TEST(ConnectionInfoResponseTest, OpenLinkIsDescribedByKind) {
  boost::asio::io_context ioc;
  udp::socket board(ioc, udp::endpoint(make_address("127.0.0.1"), 0));
  auto bound = connection::UdpLinkSocket::bind(udp::endpoint(make_address("127.0.0.1"), 0));
  ASSERT_TRUE(bound.ok());
  connection::UdpSocket socket = std::move(*bound);
  // connect returns an error code, so false means the socket now has the board as its peer, which
  // the description then reports.
  ASSERT_FALSE(socket->connect(board.local_endpoint()));
  connection::Connection link(socket);

  auto reply = testing::block_on(ioc, [&] { return ConnectionInfoResponse::create(link); });
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->connected);
  EXPECT_EQ(reply->connection_type, "udp");
  connection::ConnectionInfo expected{connection::UdpConnectionInfo{"127.0.0.1", board.local_endpoint().port(),
                                                                    "127.0.0.1", socket->local_endpoint().port()}};
  EXPECT_EQ(reply->connection_info, expected);
}

TEST(ConnectionInfoResponseTest, DescriptionFailureIsPassedOn) {
  boost::asio::io_context ioc;
  auto unconnected = connection::UdpLinkSocket::bind(udp::endpoint(make_address("127.0.0.1"), 0));
  ASSERT_TRUE(unconnected.ok());
  // Bound but never connected, so describing it yields Disconnected.
  connection::Connection link(*unconnected);
  auto reply = testing::block_on(ioc, [&] { return ConnectionInfoResponse::create(link); });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), connection::ConnectionError::Disconnected);
}

}  // namespace connection_info_response_test
}  // namespace kestrova_srv::web_api::models
