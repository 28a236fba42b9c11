/*
 * Tests parse_socket_address, which reads a host:port text into an address and a port, and
 * UdpConnectionAddress::parse, which turns a board and a receiver address into a pair of UDP
 * endpoints. Only numeric forms pass: dotted IPv4, or IPv6 in brackets with an optional decimal
 * scope; host names, missing or out-of-range ports and stray characters are refused.
 */
#include "web_api/models/socket_address.hpp"

#include <gtest/gtest.h>

#include "web_api/models/connection_models.hpp"

namespace kestrova_srv::web_api::models {
namespace socket_address_test {

TEST(SocketAddressTest, NumericAddressesOnly) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused
    std::uint16_t port = 0;
    std::uint32_t scope = 0;
  };
  // Leading zeros in the port are read, so 065535 is 65535, but a sign is not; an IPv6 scope must
  // be decimal digits, and an IPv4 address inside brackets is refused.
  const Case cases[] = {
      {"192.168.1.10:4660", "192.168.1.10", 4660},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"1.2.3.4:065535", "1.2.3.4", 65535},
      {"[::1]:4660", "::1", 4660},
      {"[fe80::1%2]:80", "fe80::1", 80, 2},
      {"[::ffff:1.2.3.4]:1", "::ffff:1.2.3.4", 1},
      {"localhost:4660", nullptr},
      {"192.168.1.10:65536", nullptr},
      {"192.168.1.10:", nullptr},
      {"192.168.1.10", nullptr},
      {"1.2.3.4:+5", nullptr},
      {"1.2.3.4:-5", nullptr},
      {"1.2.3:80", nullptr},
      {"256.1.1.1:80", nullptr},
      {" 1.2.3.4:80", nullptr},
      {"::1:80", nullptr},
      {"[::1]", nullptr},
      {"[::1]:80x", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"[fe80::1%]:80", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto parsed = parse_socket_address(c.text);
    if (!c.address) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    auto address = parsed->address;
    // The scope id is checked on its own and then cleared, so to_string gives the bare address for
    // comparison, without a scope suffix.
    if (address.is_v6()) {
      EXPECT_EQ(address.to_v6().scope_id(), c.scope) << c.text;
      auto bare = address.to_v6();
      bare.scope_id(0);
      address = bare;
    }
    EXPECT_EQ(address.to_string(), c.address) << c.text;
  }
  // A default-constructed AddressParseError carries this fixed text.
  EXPECT_EQ(AddressParseError{}.text(), "invalid socket address syntax");
}

TEST(SocketAddressTest, UdpAddressesOfBoardAndReceiver) {
  auto endpoints = UdpConnectionAddress{"192.168.1.10:4660", "[::1]:4661"}.parse();
  ASSERT_TRUE(endpoints);
  EXPECT_EQ(endpoints->first, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.168.1.10"), 4660));
  EXPECT_EQ(endpoints->second, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("::1"), 4661));

  // Either address failing refuses the whole pair; 70000 lies past the 16-bit port range.
  EXPECT_FALSE((UdpConnectionAddress{"localhost:4660", "127.0.0.1:1"}.parse()));
  EXPECT_FALSE((UdpConnectionAddress{"127.0.0.1:1", "127.0.0.1:70000"}.parse()));
  // Any free port will do for the receiver; a board is never reached at port 0.
  EXPECT_TRUE((UdpConnectionAddress{"127.0.0.1:1", "127.0.0.1:0"}.parse()));
  // The same ports swapped: now the board has port 0, which refuses the pair.
  EXPECT_FALSE((UdpConnectionAddress{"127.0.0.1:0", "127.0.0.1:1"}.parse()));
}

}  // namespace socket_address_test
}  // namespace kestrova_srv::web_api::models
