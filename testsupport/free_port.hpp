// Loopback ports for servers that a test must name a port for before they
// start (a server that binds port 0 and tells which port it got needs none).
//
// The ports the kernel picks (a bind to port 0, the local end of every
// outgoing connection) come from `ip_local_port_range`; a port found free there
// could be taken by anyone the next moment. free_port() hands out ports the
// kernel never picks (below that range, or above it) and claims each for as
// long as this process lives, so that no other test process takes it meanwhile,
// C++ or Python: the claim is an abstract Unix socket named after the port,
// which the kernel lets one process hold at a time and lets go of when the
// process ends, however it ends. The Python tests' `free_port`
// (testsupport/python/kestrova_testsupport.py) claims ports under the same names.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace testsupport {

// A loopback TCP port that nothing is bound to, outside the kernel's ephemeral
// ports, that no other test process gets while this one lives. Throws when
// every such port is taken.
std::uint16_t free_port();

// The ports the kernel picks, as /proc says (its default when unreadable).
std::pair<std::uint16_t, std::uint16_t> ephemeral_range();

// The ports free_port() chooses from, in order: none of them is ever picked by
// the kernel.
std::vector<std::uint16_t> port_candidates();

// Whether some process (this one included) holds the claim on `port`.
bool port_claimed(std::uint16_t port);

}  // namespace testsupport
