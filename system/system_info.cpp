/*
 * Builds one snapshot. SystemInfo::current runs a full sampling pass and takes the
 * operating-system texts from a store that is filled only once. It then copies the sampler's
 * memory, swap, uptime, CPU, disk, network and own-process figures into the record. The free
 * functions turn sampler state into the record types.
 */
#include "system/system_info.hpp"

#include <unistd.h>

namespace kestrova_srv::system {

OsTexts OsTexts::read(const Sampler& sampler) {
  OsTexts texts;
  texts.name = sampler.distribution_name();
  texts.kernel_version = sampler.kernel_release();
  // Missing parts become empty strings, so with no os-release at all the text is "Linux" followed
  // by two blanks.
  texts.os_version = "Linux " + sampler.distribution_version().value_or("") + " " + texts.name.value_or("");
  texts.host_name = sampler.host_name();
  return texts;
}

const OsTexts& OsTextsOnce::get(const Sampler& sampler) {
  // Only the first caller's sampler is read; later snapshots reuse these texts even if they sample
  // other paths.
  std::call_once(once_, [&] { texts_ = OsTexts::read(sampler); });
  return texts_;
}

OsTextsOnce& process_os_texts() {
  static OsTextsOnce texts;
  return texts;
}

std::vector<CpuInfo> cpus(const Sampler& sampler) { return sampler.cpus(); }

std::vector<DiskInfo> disks(const Sampler& sampler) { return sampler.disks(); }

std::map<std::string, NetworkInfo> networks(const Sampler& sampler) { return sampler.networks(); }

std::optional<ProcessInfo> process(const Sampler& sampler, pid_t pid) {
  const ProcessSample* sample = sampler.process(pid);
  if (sample == nullptr) return std::nullopt;
  return ProcessInfo::from(sampler, *sample);
}

SystemInfo SystemInfo::current(const SamplingOptions& options, OsTextsOnce& texts) {
  const pid_t pid = ::getpid();
  // system() returns only after the sampling interval has passed.
  Sampler sampler = system(options);
  const OsTexts& os = texts.get(sampler);

  SystemInfo info;
  info.name = os.name;
  info.kernel_version = os.kernel_version;
  info.os_version = os.os_version;
  info.host_name = os.host_name;
  info.total_memory = sampler.total_memory();
  info.used_memory = sampler.used_memory();
  info.total_swap = sampler.total_swap();
  info.used_swap = sampler.used_swap();
  info.up_time = sampler.up_time();
  info.cpus = system::cpus(sampler);
  info.disks = system::disks(sampler);
  info.networks = system::networks(sampler);
  // Without a readable /proc/<pid> the process shows empty values rather than failing the snapshot.
  info.process = system::process(sampler, pid).value_or(ProcessInfo{});
  return info;
}

}  // namespace kestrova_srv::system
