// The records of one snapshot of the machine and the server's process, with
// their JSON forms: every key always written, in field order.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace kestrova_srv::system {

class Sampler;
struct ProcessSample;

struct CpuInfo {
  std::string name;  // cpu0, cpu1, ...
  std::string brand;
  std::string vendor_id;
  float usage = 0;              // percent busy between the sampler's two samples, 0 to 100
  std::uint64_t frequency = 0;  // MHz

  nlohmann::ordered_json to_json() const;
  bool operator==(const CpuInfo&) const = default;
};

struct DiskInfo {
  std::string name;  // the device, U+FFFD where its bytes are not UTF-8
  std::uint64_t total_space = 0;
  std::uint64_t available_space = 0;  // what an unprivileged user may still write

  nlohmann::ordered_json to_json() const;
  bool operator==(const DiskInfo&) const = default;
};

struct NetworkInfo {
  std::uint64_t total_received = 0;  // bytes, the kernel's running counters
  std::uint64_t total_transmitted = 0;

  nlohmann::ordered_json to_json() const;
  bool operator==(const NetworkInfo&) const = default;
};

struct ProcessInfo {
  std::string name;
  std::uint64_t memory = 0;              // resident bytes
  float cpu_usage = 0;                   // share of the whole machine in percent, 0 to 100
  std::uint64_t disk_bytes_written = 0;  // since the process started
  std::uint64_t disk_bytes_read = 0;
  std::uint64_t run_time = 0;  // seconds

  // The process's usage of one CPU spread over all CPUs of the sampler.
  static ProcessInfo from(const Sampler& sampler, const ProcessSample& process);

  nlohmann::ordered_json to_json() const;
  bool operator==(const ProcessInfo&) const = default;
};

// A 32-bit real in its shortest decimal form; null when it is not finite.
nlohmann::ordered_json real_json(float value);

}  // namespace kestrova_srv::system
