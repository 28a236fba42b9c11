/*
 * Writes the snapshot records as JSON objects with fixed keys, and turns a sampler's process
 * sample into a ProcessInfo. Floats go through real_json, so JSON shows each float's shortest
 * decimal text instead of the digits of its widened double.
 */
#include "system/system_records.hpp"

#include <charconv>
#include <cmath>

#include "system/system_sampler.hpp"

namespace kestrova_srv::system {

using nlohmann::ordered_json;

ordered_json real_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The JSON writer prints doubles; the double nearest to the float's shortest text prints as that text.
  char text[32];
  // Without a format, to_chars gives the shortest text that reads back as the same float. For
  // example, 0.1f prints "0.1", and reading that as a double gives 0.1 instead of
  // 0.100000001490116…
  auto printed = std::to_chars(text, text + sizeof text, value);
  double widened = value;
  std::from_chars(text, printed.ptr, widened);
  return widened;
}

ordered_json CpuInfo::to_json() const {
  return ordered_json{{"name", name},
                      {"brand", brand},
                      {"vendor_id", vendor_id},
                      {"usage", real_json(usage)},
                      {"frequency", frequency}};
}

ordered_json DiskInfo::to_json() const {
  return ordered_json{{"name", name}, {"total_space", total_space}, {"available_space", available_space}};
}

ordered_json NetworkInfo::to_json() const {
  return ordered_json{{"total_received", total_received}, {"total_transmitted", total_transmitted}};
}

ProcessInfo ProcessInfo::from(const Sampler& sampler, const ProcessSample& process) {
  std::size_t cpus = sampler.cpus().size();
  // Dividing the one-CPU percent by the CPU count gives the machine share: 150 on 4 CPUs becomes
  // 37.5. With no CPUs known, the share is 0.
  float share = cpus == 0 ? 0.0f : process.cpu_usage / static_cast<float>(cpus);
  return ProcessInfo{process.name,    process.memory, share, process.disk_bytes_written, process.disk_bytes_read,
                     process.run_time};
}

ordered_json ProcessInfo::to_json() const {
  return ordered_json{{"name", name},
                      {"memory", memory},
                      {"cpu_usage", real_json(cpu_usage)},
                      {"disk_bytes_written", disk_bytes_written},
                      {"disk_bytes_read", disk_bytes_read},
                      {"run_time", run_time}};
}

}  // namespace kestrova_srv::system
