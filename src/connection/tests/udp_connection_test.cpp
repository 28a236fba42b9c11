/*
 * Tests the UDP link socket over loopback, where a Link pairs a plain asio socket playing the
 * board with a receiver from UdpLinkSocket::bind connected to it. The parameterised tests run once
 * over IPv4 and once over IPv6. They check that a send delivers exactly one datagram from the
 * receiver's port, and that ConnectionInfo describes both ends and fails on an unconnected or
 * closed socket. Further tests check that a link-local address is described without its zone, and
 * that a forked child or exec'd program keeps neither the socket nor its port.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <fstream>
#include <optional>

#include "connection/connection.hpp"
#include "connection/device_list_entry.hpp"
#include "testsupport/async_test_util.hpp"
#include "testsupport/forked_child.hpp"

namespace kestrova_srv::connection {
namespace udp_connection_test {

namespace asio = boost::asio;
using asio::ip::udp;
using kestrova_srv::testing::block_on;

// A board socket and the receiver socket connected to it, on one loopback.
struct Link {
  asio::io_context ioc;
  udp::socket board{ioc};
  UdpSocket receiver;

  // Both ends bind port 0, so the kernel picks free ports. Any failure returns false, which the
  // tests turn into a skip, e.g. on a machine without IPv6 loopback.
  bool open(const char* loopback) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(loopback);
    board.open(address.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) board.bind({address, 0}, ec);
    if (ec) return false;
    auto bound = UdpLinkSocket::bind({address, 0});
    if (!bound) return false;
    receiver = std::move(*bound);
    // connect returns an empty error code on success, hence the negation.
    return !receiver->connect(board.local_endpoint());
  }
};

class UdpTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UdpTest, SendsOneDatagramToTheBoardAndDescribesBothEnds) {
  Link link;
  if (!link.open(GetParam())) GTEST_SKIP() << "no loopback for " << GetParam();
  Connection connection(link.receiver);
  // The send goes through a copy of the connection, yet the datagram must still come from the
  // receiver's own port.
  Connection copy = connection;

  const std::uint8_t payload[] = {0xAD, 0x00, 0x01, 0x02, 0x03};
  auto sent = block_on(link.ioc, [&] { return copy.send(payload); });
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, sizeof(payload));

  std::array<std::uint8_t, 64> buffer{};
  udp::endpoint from;
  // The board socket is still blocking here, so this call waits for the datagram.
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
  // ordered_json keeps insertion order and the check compares dumped text, so the description's
  // field order matters as well as its values. Both addresses are the loopback text the test was
  // given, e.g. "::1" for IPv6.
  nlohmann::ordered_json expected{{"board_ip", GetParam()},
                                  {"board_port", board.port()},
                                  {"receiver_ip", GetParam()},
                                  {"receiver_port", receiver.port()}};
  EXPECT_EQ(info->serialize().dump(), expected.dump());
  // A UDP connection yields no device-list entry.
  EXPECT_FALSE(block_on(link.ioc, [&] { return DeviceListEntry::from_connection(connection); }).has_value());
  EXPECT_EQ(connection.kind_name(), "Udp");
}

TEST_P(UdpTest, UnconnectedOrClosedSocket) {
  Link link;
  if (!link.open(GetParam())) GTEST_SKIP() << "no loopback for " << GetParam();
  // Bound but never connected, so it has no board, and describing it fails as Disconnected.
  auto lone = UdpLinkSocket::bind(udp::endpoint(asio::ip::make_address(GetParam()), 0));
  ASSERT_TRUE(lone.ok());
  auto info = block_on(link.ioc, [&] { return ConnectionInfo::from(Connection(*lone)); });
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), ConnectionError::Disconnected);

  Connection connection(link.receiver);
  // Closing through the Link's handle also affects the Connection built from it. The send then
  // fails as Unknown, while describing it fails as Disconnected.
  link.receiver->close();
  const std::uint8_t byte = 1;
  EXPECT_EQ(block_on(link.ioc, [&] { return connection.send(std::span(&byte, 1)); }).error(), ConnectionError::Unknown);
  EXPECT_EQ(block_on(link.ioc, [&] { return ConnectionInfo::from(connection); }).error(),
            ConnectionError::Disconnected);
}

// A link-local address of this machine with its interface as zone, if any.
std::optional<asio::ip::address_v6> link_local_address() {
  // Each row holds the address as 32 hex digits, then in hex the interface index, prefix, scope
  // and flags, then the name. Rows with another scope or a malformed address are skipped. The
  // first match is returned with the index as its zone, and nullopt is returned once reading
  // fails.
  std::ifstream table("/proc/net/if_inet6");
  std::string hex, name;
  unsigned index = 0, prefix = 0, scope = 0, flags = 0;
  while (table >> hex >> std::hex >> index >> prefix >> scope >> flags >> std::dec >> name) {
    if (scope != 0x20 || hex.size() != 32) continue;
    asio::ip::address_v6::bytes_type bytes{};
    // Each pair of hex digits makes one byte, so a row starting "fe80" gives bytes 0xfe, 0x80.
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return asio::ip::address_v6(bytes, index);
  }
  return std::nullopt;
}

// The description names the addresses alone, without the zone that a
// link-local address carries; the socket talks only to itself.
TEST(UdpLinkLocalTest, AddressesWithoutZone) {
  auto address = link_local_address();
  if (!address) GTEST_SKIP() << "no link-local IPv6 address on this machine";
  asio::io_context ioc;
  auto bound = UdpLinkSocket::bind({*address, 0});
  if (!bound) GTEST_SKIP() << "cannot bind " << address->to_string() << ": " << bound.error().message();
  UdpSocket socket = std::move(*bound);
  if (const auto ec = socket->connect(socket->local_endpoint()))
    GTEST_SKIP() << "cannot connect " << address->to_string() << ": " << ec.message();
  auto info = block_on(ioc, [&] { return ConnectionInfo::from(Connection(socket)); });
  ASSERT_TRUE(info.ok());
  auto expected = *address;
  // Setting the scope id to 0 drops the "%zone" suffix from the expected text.
  expected.scope_id(0);
  const auto& udp_info = std::get<UdpConnectionInfo>(info->value);
  EXPECT_EQ(udp_info.board_ip, expected.to_string());
  EXPECT_EQ(udp_info.receiver_ip, expected.to_string());
  EXPECT_EQ(udp_info.board_ip.find('%'), std::string::npos);
}

// A link's socket is not left to programs the server's process starts, and a
// child forked while the link is open does not hold its port: the parent binds
// the port again while the child lives.
TEST(UdpLinkSocketTest, NeitherAForkedChildNorAnExecHoldsThePort) {
  if (!testsupport::kForkedChildrenRun) GTEST_SKIP() << "no forked children under the sanitizers";
  auto bound = UdpLinkSocket::bind({asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(bound.ok());
  UdpSocket socket = std::move(*bound);
  const udp::endpoint receiver = socket->local_endpoint();
  const int fd = socket->native_handle();
  // The descriptor must carry close-on-exec, so programs the process execs never inherit it.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int up[2], go[2];
  // Two pipes order the processes: the child writes on up once it runs, then blocks on go before
  // it inspects the descriptor.
  ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  testsupport::ForkedChild child([&] {
    char byte = 0;
    if (::write(up[1], "x", 1) != 1 || ::read(go[0], &byte, 1) != 1) return 1;
    int type = 0;
    socklen_t length = sizeof type;
    // The exit code is 0 when the number no longer names a socket (ENOTSOCK), 1 when the pipe
    // handshake fails, and 2 otherwise.
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 && errno == ENOTSOCK ? 0 : 2;
  });
  char byte = 0;
  ASSERT_EQ(::read(up[0], &byte, 1), 1);  // the child runs
  // The parent drops its socket while the child is still blocked. Binding the same address again
  // succeeds only if the child holds no copy of the port.
  socket.reset();
  auto again = UdpLinkSocket::bind(receiver);
  EXPECT_TRUE(again.ok()) << again.error().message();
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  EXPECT_EQ(child.wait(), 0);
  for (const int end : {up[0], up[1], go[0], go[1]}) ::close(end);
}

// Runs UdpTest over IPv4 and IPv6 loopback, named v4 and v6 by parameter index.
INSTANTIATE_TEST_SUITE_P(Loopback, UdpTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "v4" : "v6"); });

}  // namespace udp_connection_test
}  // namespace kestrova_srv::connection
