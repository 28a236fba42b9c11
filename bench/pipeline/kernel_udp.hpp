// What the kernel counts of dropped UDP datagrams: per socket and machine-wide.
#pragma once

#include <cstdint>
#include <optional>

namespace pipeline_load {

// The "drops" column of /proc/net/udp (and udp6) for the socket bound to this
// local port; none when no such socket is listed.
std::optional<std::uint64_t> socket_drops(std::uint16_t local_port);

// The machine's Udp RcvbufErrors and InErrors of /proc/net/snmp.
struct UdpErrors {
  std::uint64_t rcvbuf_errors = 0;
  std::uint64_t in_errors = 0;
};
UdpErrors udp_errors();

}  // namespace pipeline_load
