#include "system/net_dev.hpp"

#include "system/proc_files.hpp"

namespace kestrova_srv::system {

namespace {

// Counters after the name: eight receive columns, then eight transmit columns.
constexpr std::size_t kReceivedBytes = 0;
constexpr std::size_t kTransmittedBytes = 8;

}  // namespace

std::vector<InterfaceCounters> parse_net_dev(std::string_view text) {
  std::vector<InterfaceCounters> interfaces;
  while (!text.empty()) {
    std::string_view line = next_line(text);
    // Interface names cannot hold ":", and the heading lines have none before their "|".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon));
    auto fields = split_fields(line.substr(colon + 1));
    if (name.empty() || fields.size() <= kTransmittedBytes) continue;
    auto received = to_u64(fields[kReceivedBytes]);
    auto transmitted = to_u64(fields[kTransmittedBytes]);
    if (!received || !transmitted) continue;
    interfaces.push_back(InterfaceCounters{std::string(name), *received, *transmitted});
  }
  return interfaces;
}

}  // namespace kestrova_srv::system
