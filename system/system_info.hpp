// One snapshot of the machine and of the server's own process.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/schema.hpp"
#include "system/system_records.hpp"
#include "system/system_sampler.hpp"

namespace kestrova_srv::system {

// The texts that name the machine's system. They are read on the first snapshot
// and kept: later snapshots show them unchanged.
struct OsTexts {
  std::optional<std::string> name;            // the distribution's name
  std::optional<std::string> kernel_version;  // the kernel's release
  std::string os_version;                     // "Linux <version> <name>", missing parts empty
  std::optional<std::string> host_name;

  static OsTexts read(const Sampler& sampler);
};

class OsTextsOnce {
 public:
  // The first call fills the texts from its sampler; calls running meanwhile wait for it.
  const OsTexts& get(const Sampler& sampler);

 private:
  std::once_flag once_;
  OsTexts texts_;
};

// The process's own store.
OsTextsOnce& process_os_texts();

struct SystemInfo {
  std::optional<std::string> name;
  std::optional<std::string> kernel_version;
  std::optional<std::string> os_version;  // always present
  std::optional<std::string> host_name;
  std::vector<DiskInfo> disks;
  std::vector<CpuInfo> cpus;
  std::uint64_t total_memory = 0;
  std::uint64_t used_memory = 0;
  std::uint64_t total_swap = 0;
  std::uint64_t used_swap = 0;
  std::map<std::string, NetworkInfo> networks;
  ProcessInfo process;  // empty when the system does not show this process
  std::uint64_t up_time = 0;

  // A fresh snapshot. Blocks for the sampling interval (`kSampleInterval`) and reads
  // system files: run it on a thread that may block, never on one that drives tasks.
  static SystemInfo current(const SamplingOptions& options = {}, OsTextsOnce& texts = process_os_texts());

  nlohmann::ordered_json to_json() const;
  // "system.SystemInfo", with the records inside written out in place.
  static common::NamedSchema schema();
};

std::vector<CpuInfo> cpus(const Sampler& sampler);
std::vector<DiskInfo> disks(const Sampler& sampler);
std::map<std::string, NetworkInfo> networks(const Sampler& sampler);
// Nothing when the sampler does not hold the process.
std::optional<ProcessInfo> process(const Sampler& sampler, pid_t pid);

}  // namespace kestrova_srv::system
