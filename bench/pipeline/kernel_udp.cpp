/*
 * Reads the kernel's UDP drop counters from procfs text tables. The per-socket count comes from
 * the drops column of the row whose local port matches, looked up in the IPv4 table and then the
 * IPv6 one. The machine-wide counts come from the paired Udp lines of /proc/net/snmp.
 */
#include "bench/pipeline/kernel_udp.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pipeline_load {

namespace {

std::optional<std::uint64_t> drops_in(const char* table, std::uint16_t local_port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ref pointer drops
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    // Rows with fewer than 13 fields cannot hold a drops column and are skipped.
    if (f.size() < 13) continue;
    const auto colon = f[1].rfind(':');
    if (colon == std::string::npos) continue;
    // local_address is "ADDR:PORT" with the port in hex, so "0100007F:1F90" matches port 8080; the
    // first matching row wins.
    if (std::stoul(f[1].substr(colon + 1), nullptr, 16) != local_port) continue;
    // Drops is the thirteenth field, in decimal.
    return std::stoull(f[12]);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> socket_drops(std::uint16_t local_port) {
  // udp6 is read only when no IPv4 row matched.
  if (auto drops = drops_in("/proc/net/udp", local_port)) return drops;
  return drops_in("/proc/net/udp6", local_port);
}

UdpErrors udp_errors() {
  // Two "Udp:" lines: the names, then the values.
  std::ifstream in("/proc/net/snmp");
  std::string names, values, line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Udp: ")) continue;
    // The first Udp line holds the names and the second the values; with no such lines both counts
    // stay zero.
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  UdpErrors out;
  // Names and values pair up by position, and the loop ends at the shorter line.
  for (std::string name, value; n >> name && v >> value;) {
    if (name == "RcvbufErrors") out.rcvbuf_errors = std::stoull(value);
    if (name == "InErrors") out.in_errors = std::stoull(value);
  }
  return out;
}

}  // namespace pipeline_load
