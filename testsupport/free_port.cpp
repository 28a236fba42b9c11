#include "testsupport/free_port.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace testsupport {

namespace {

constexpr const char* kEphemeralRange = "/proc/sys/net/ipv4/ip_local_port_range";
constexpr std::uint16_t kLowest = 10000;  // below: the ports of well-known services

// The abstract socket address that claims `port`; its length goes to `length`.
sockaddr_un claim_address(std::uint16_t port, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "kestrova-test-port-" + std::to_string(port);
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// The descriptor that holds the claim on `port`, or -1 when another holds it.
int claim(std::uint16_t port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t length = 0;
  const sockaddr_un address = claim_address(port, length);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
  ::close(fd);
  return -1;
}

// Nothing holds the loopback port, not even a connection that lingers in
// TIME_WAIT (so: without SO_REUSEADDR).
bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

struct Ports {
  std::mutex mutex;
  pid_t pid = 0;
  std::size_t next = 0;
  std::vector<int> claims;  // held until the process ends
};

Ports& ports() {
  static Ports* const ports = new Ports;  // never destroyed: the claims last to the exit
  return *ports;
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> ephemeral_range() {
  std::ifstream file(kEphemeralRange);
  unsigned low = 0, high = 0;
  if (file >> low >> high && low <= high && high <= 65535) return {low, high};
  return {32768, 60999};
}

std::vector<std::uint16_t> port_candidates() {
  const auto [low, high] = ephemeral_range();
  std::vector<std::uint16_t> candidates;
  for (unsigned port = kLowest; port < low; ++port) candidates.push_back(static_cast<std::uint16_t>(port));
  for (unsigned port = std::max<unsigned>(high + 1u, kLowest); port <= 65535; ++port)
    candidates.push_back(static_cast<std::uint16_t>(port));
  return candidates;
}

std::uint16_t free_port() {
  Ports& state = ports();
  const std::lock_guard lock(state.mutex);
  const std::vector<std::uint16_t> candidates = port_candidates();
  if (candidates.empty())
    throw std::runtime_error(std::string("no port outside the kernel's ephemeral ports (") + kEphemeralRange + ")");
  if (state.pid != ::getpid()) {
    // Processes started together begin far apart, a forked child away from its parent.
    state.pid = ::getpid();
    state.next = static_cast<std::size_t>(static_cast<std::uint64_t>(state.pid) * 2654435761u % candidates.size());
  }
  for (std::size_t tried = 0; tried < candidates.size(); ++tried) {
    const std::uint16_t port = candidates[state.next++ % candidates.size()];
    const int fd = claim(port);
    if (fd < 0) continue;
    if (bindable(port)) {
      state.claims.push_back(fd);
      return port;
    }
    ::close(fd);
  }
  throw std::runtime_error("every port outside the kernel's ephemeral ports is taken");
}

bool port_claimed(std::uint16_t port) {
  const int fd = claim(port);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

}  // namespace testsupport
