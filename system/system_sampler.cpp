/*
 * Samples the machine from the files under SystemPaths. system() builds a Sampler and refreshes
 * the CPUs and its own process twice around a sleep, so usage comes from tick differences. It then
 * reads disks, networks and memory once. Each refresh replaces its stored state, while cpu_times_
 * and process_ticks_ keep the baseline for the next call. Names and texts from the system pass
 * through lossy UTF-8 conversion, and an unreadable file leaves its figures empty or zero.
 */
#include "system/system_sampler.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "common/utf8.hpp"
#include "system/meminfo.hpp"
#include "system/mounts.hpp"
#include "system/net_dev.hpp"
#include "system/os_release.hpp"
#include "system/proc_files.hpp"
#include "system/process_stats.hpp"

namespace kestrova_srv::system {

namespace {

std::optional<ProcStat> read_proc_stat(const SystemPaths& paths) {
  auto text = read_text(paths.proc / "stat");
  if (!text) return std::nullopt;
  return parse_proc_stat(*text);
}

// The current frequency the kernel reports in kHz, else what cpuinfo says.
std::uint64_t frequency_mhz(const SystemPaths& paths, std::string_view cpu, const CpuDescription* description) {
  auto text = read_text(paths.sys / "devices/system/cpu" / cpu / "cpufreq/scaling_cur_freq");
  // scaling_cur_freq is in kHz, so 2400000 gives 2400 MHz; an unreadable or non-numeric file falls
  // back to cpuinfo's MHz, else 0.
  if (auto khz = text ? to_u64(trim(*text)) : std::nullopt) return *khz / 1000;
  if (description != nullptr && description->mhz) return *description->mhz;
  return 0;
}

// Per-processor time passed is the machine's ticks shared among its processors, which
// keeps the figure in the kernel's own clock.
float one_cpu_percent(std::uint64_t process_ticks, std::uint64_t machine_ticks, std::size_t cpus) {
  if (cpus == 0 || machine_ticks == 0) return 0.0f;
  // 400 machine ticks over 4 CPUs are 100 ticks per CPU, so 150 process ticks give 150 percent.
  // The result is capped at 100 times the CPU count.
  double per_cpu = static_cast<double>(machine_ticks) / static_cast<double>(cpus);
  double percent = 100.0 * static_cast<double>(process_ticks) / per_cpu;
  return static_cast<float>(std::min(percent, 100.0 * static_cast<double>(cpus)));
}

// A later counter smaller than the earlier one gives 0 instead of wrapping round to a huge
// difference.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

Sampler::Sampler(SystemPaths paths) : paths_(std::move(paths)) {}

void Sampler::refresh_cpus() {
  std::vector<std::pair<std::string, CpuTimes>> lines;
  // An unreadable /proc/stat leaves no lines, so cpus_ and cpu_times_ both become empty.
  if (auto stat = read_proc_stat(paths_)) lines = std::move(stat->cpus);
  std::map<std::uint64_t, CpuDescription> descriptions;
  if (auto text = read_text(paths_.proc / "cpuinfo")) descriptions = parse_cpuinfo(*text);

  std::vector<CpuInfo> cpus;
  std::map<std::string, CpuTimes> times;
  for (const auto& [name, now] : lines) {
    CpuInfo cpu;
    cpu.name = name;
    // A name with no number looks up processor 0.
    auto found = descriptions.find(cpu_number(name).value_or(0));
    const CpuDescription* description = found == descriptions.end() ? nullptr : &found->second;
    if (description != nullptr) {
      cpu.brand = description->brand;
      cpu.vendor_id = description->vendor_id;
    }
    cpu.frequency = frequency_mhz(paths_, name, description);
    // Usage needs an earlier sample of the same CPU name; on the first refresh it stays 0.
    if (auto before = cpu_times_.find(name); before != cpu_times_.end()) {
      cpu.usage = busy_percent(before->second, now);
    }
    // Only CPUs present now are kept, so a CPU missing from this read loses its baseline.
    times[name] = now;
    cpus.push_back(std::move(cpu));
  }
  cpus_ = std::move(cpus);
  cpu_times_ = std::move(times);
}

void Sampler::refresh_process(pid_t pid) {
  const auto folder = paths_.proc / std::to_string(pid);
  auto stat_text = read_text(folder / "stat");
  auto line = stat_text ? parse_process_stat(*stat_text) : std::nullopt;
  // An unreadable or malformed stat drops both the sample and the tick baseline, so the next call
  // starts over at 0.
  if (!line) {
    process_.reset();
    process_ticks_.reset();
    return;
  }

  ProcessSample sample;
  sample.pid = pid;
  sample.name = common::lossy_utf8(line->name);
  // VmRSS is in kB; a missing key or file gives 0 memory.
  if (auto status = read_text(folder / "status")) sample.memory = keyed_u64(*status, "VmRSS").value_or(0) * kKiB;
  if (auto io_text = read_text(folder / "io")) {
    ProcessIo io = parse_process_io(*io_text);
    sample.disk_bytes_read = io.read_bytes;
    sample.disk_bytes_written = io.write_bytes;
  }
  sample.run_time = run_time(line->start_ticks);
  sample.cpu_usage = process_cpu_usage(pid, line->cpu_ticks);
  process_ = std::move(sample);
}

std::uint64_t Sampler::run_time(std::uint64_t start_ticks) const {
  long ticks_per_second = sysconf(_SC_CLK_TCK);
  auto up = up_time_seconds();
  // Uptime 1000.5 s and starttime 50000 at 100 ticks per second give floor(1000.5 - 500) = 500
  // seconds; a negative difference clamps to 0.
  if (!up || ticks_per_second <= 0) return 0;
  double started = static_cast<double>(start_ticks) / static_cast<double>(ticks_per_second);
  return static_cast<std::uint64_t>(std::max(0.0, std::floor(*up - started)));
}

float Sampler::process_cpu_usage(pid_t pid, std::uint64_t process_ticks) {
  auto machine = read_proc_stat(paths_);
  // The baseline is taken out first, so a failed /proc/stat read leaves none and the next call
  // returns 0.
  std::optional<ProcessTicks> before = std::exchange(process_ticks_, std::nullopt);
  if (!machine) return 0.0f;
  process_ticks_ = ProcessTicks{pid, process_ticks, machine->all};
  // A baseline from another pid is not comparable, so the first sample of each pid gives 0.
  if (!before || before->pid != pid) return 0.0f;
  return one_cpu_percent(saturating_sub(process_ticks, before->process),
                         saturating_sub(machine->all.total, before->machine.total), machine->cpus.size());
}

const ProcessSample* Sampler::process(pid_t pid) const {
  return process_ && process_->pid == pid ? &*process_ : nullptr;
}

void Sampler::refresh_disks() {
  disks_.clear();
  auto text = read_text(paths_.proc / "mounts");
  if (!text) return;
  // A device mounted in several places (bind mounts, subvolumes) is one disk.
  std::set<std::string> seen;
  for (const MountEntry& entry : parse_mounts(*text)) {
    // Virtual file systems are skipped, and only the first countable mount of each device is kept.
    if (is_virtual_file_system(entry.type) || seen.contains(entry.device)) continue;
    struct statvfs space {};
    // Mounts that statvfs cannot read, or that report no blocks, are dropped without marking the
    // device seen, so a later mount of it may still count.
    if (::statvfs(entry.mount_point.c_str(), &space) != 0 || space.f_blocks == 0) continue;
    // Sizes count fragments, with f_bsize used when f_frsize is 0; available space uses f_bavail,
    // the blocks open to unprivileged users.
    std::uint64_t unit = space.f_frsize != 0 ? space.f_frsize : space.f_bsize;
    seen.insert(entry.device);
    disks_.push_back(DiskInfo{common::lossy_utf8(entry.device), space.f_blocks * unit, space.f_bavail * unit});
  }
}

void Sampler::refresh_networks() {
  networks_.clear();
  auto text = read_text(paths_.proc / "net/dev");
  if (!text) return;
  for (const InterfaceCounters& counters : parse_net_dev(*text)) {
    // Two names that become equal after conversion keep the later line's counters.
    networks_[common::lossy_utf8(counters.name)] = NetworkInfo{counters.received, counters.transmitted};
  }
}

void Sampler::refresh_memory() {
  auto text = read_text(paths_.proc / "meminfo");
  MemoryCounters counters = text ? parse_meminfo(*text) : MemoryCounters{};
  total_memory_ = counters.total_memory;
  // Used memory is total minus available, not minus free; both used figures clamp at 0.
  used_memory_ = saturating_sub(counters.total_memory, counters.available_memory);
  total_swap_ = counters.total_swap;
  used_swap_ = saturating_sub(counters.total_swap, counters.free_swap);
}

// Each call reads os-release afresh, so name and version come from separate reads.
std::optional<std::string> Sampler::distribution_name() const { return read_os_release(paths_).name; }

std::optional<std::string> Sampler::distribution_version() const { return read_os_release(paths_).version; }

std::optional<std::string> Sampler::kernel_release() const { return kernel_text("osrelease"); }

std::optional<std::string> Sampler::host_name() const { return kernel_text("hostname"); }

std::uint64_t Sampler::up_time() const {
  auto seconds = up_time_seconds();
  // Fractional seconds are dropped, and an unreadable uptime gives 0.
  return seconds ? static_cast<std::uint64_t>(*seconds) : 0;
}

std::optional<double> Sampler::up_time_seconds() const {
  auto text = read_text(paths_.proc / "uptime");
  if (!text) return std::nullopt;
  auto fields = split_fields(trim(*text));
  if (fields.empty()) return std::nullopt;
  return to_real(fields.front());
}

std::optional<std::string> Sampler::kernel_text(const char* name) const {
  auto text = read_text(paths_.proc / "sys/kernel" / name);
  if (!text) return std::nullopt;
  // Trimming drops the kernel file's trailing line break before conversion.
  return common::lossy_utf8(trim(*text));
}

Sampler system(const SamplingOptions& options) {
  const pid_t pid = ::getpid();
  Sampler sampler(options.paths);
  sampler.refresh_cpus();
  sampler.refresh_process(pid);
  // The wait goes through options.sleep, so how it passes is the caller's choice; the usage
  // figures cover this gap.
  options.sleep(kSampleInterval);
  sampler.refresh_cpus();
  sampler.refresh_process(pid);
  // Disks, networks and memory need no baseline, so they are read once, after the second pass.
  sampler.refresh_disks();
  sampler.refresh_networks();
  sampler.refresh_memory();
  return sampler;
}

}  // namespace kestrova_srv::system
