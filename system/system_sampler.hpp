// The sampler: a snapshot of system state that is filled by refreshing one
// kind of fact at a time. Usage figures compare a refresh with the one before.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "system/cpu_times.hpp"
#include "system/system_paths.hpp"
#include "system/system_records.hpp"

namespace kestrova_srv::system {

// One process as the sampler last saw it.
struct ProcessSample {
  pid_t pid = 0;
  std::string name;
  std::uint64_t memory = 0;
  float cpu_usage = 0;  // percent of one CPU: a process busy on two CPUs shows 200
  std::uint64_t disk_bytes_written = 0;
  std::uint64_t disk_bytes_read = 0;
  std::uint64_t run_time = 0;
};

class Sampler {
 public:
  explicit Sampler(SystemPaths paths = {});

  // Each refresh reads its files afresh; what cannot be read becomes empty texts and zeros.
  void refresh_cpus();
  void refresh_process(pid_t pid);  // drops the process when it cannot be read
  void refresh_disks();
  void refresh_networks();
  void refresh_memory();

  const std::vector<CpuInfo>& cpus() const { return cpus_; }
  const std::vector<DiskInfo>& disks() const { return disks_; }
  const std::map<std::string, NetworkInfo>& networks() const { return networks_; }
  const ProcessSample* process(pid_t pid) const;

  std::uint64_t total_memory() const { return total_memory_; }
  std::uint64_t used_memory() const { return used_memory_; }
  std::uint64_t total_swap() const { return total_swap_; }
  std::uint64_t used_swap() const { return used_swap_; }

  // Read when asked, not kept.
  std::optional<std::string> distribution_name() const;
  std::optional<std::string> distribution_version() const;
  std::optional<std::string> kernel_release() const;
  std::optional<std::string> host_name() const;
  std::uint64_t up_time() const;  // whole seconds

 private:
  // What the next process refresh compares with.
  struct ProcessTicks {
    pid_t pid = 0;
    std::uint64_t process = 0;
    CpuTimes machine;
  };

  std::optional<double> up_time_seconds() const;
  std::uint64_t run_time(std::uint64_t start_ticks) const;
  // Percent of one CPU since the previous refresh of the same process; remembers this one's ticks.
  float process_cpu_usage(pid_t pid, std::uint64_t process_ticks);
  std::optional<std::string> kernel_text(const char* name) const;

  SystemPaths paths_;
  std::vector<CpuInfo> cpus_;
  std::map<std::string, CpuTimes> cpu_times_;  // by processor name, from the last refresh
  std::optional<ProcessSample> process_;
  std::optional<ProcessTicks> process_ticks_;
  std::vector<DiskInfo> disks_;
  std::map<std::string, NetworkInfo> networks_;
  std::uint64_t total_memory_ = 0;
  std::uint64_t used_memory_ = 0;
  std::uint64_t total_swap_ = 0;
  std::uint64_t used_swap_ = 0;
};

using Sleep = std::function<void(std::chrono::nanoseconds)>;

// Between the two processor samples.
inline constexpr std::chrono::nanoseconds kSampleInterval = std::chrono::milliseconds(200);

struct SamplingOptions {
  SystemPaths paths;
  Sleep sleep = [](std::chrono::nanoseconds interval) { std::this_thread::sleep_for(interval); };
};

// A sampler with every fact refreshed: processors and this process twice,
// `kSampleInterval` apart, then disks, interfaces, memory and swap. Blocks the
// calling thread for the interval: never call it on a thread that drives tasks.
Sampler system(const SamplingOptions& options = {});

}  // namespace kestrova_srv::system
