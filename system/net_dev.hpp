// Network interfaces and their byte counters (/proc/net/dev).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_srv::system {

struct InterfaceCounters {
  std::string name;  // bytes as given
  std::uint64_t received = 0;
  std::uint64_t transmitted = 0;
};

// One entry per interface line, in file order; the two heading lines and malformed lines are skipped.
std::vector<InterfaceCounters> parse_net_dev(std::string_view text);

}  // namespace kestrova_srv::system
