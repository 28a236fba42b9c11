#include "bench/pipeline/cpu_time.hpp"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pipeline_load {

namespace {

double seconds_of(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU clock of another thread of this process, as the kernel numbers it
// (the encoding behind pthread_getcpuclockid, for a thread known by its id).
clockid_t thread_clock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6); }

std::string thread_name(const std::filesystem::path& task) {
  std::ifstream in(task / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

CpuShares CpuShares::operator-(const CpuShares& before) const {
  CpuShares out{pipeline - before.pipeline, bench - before.bench, by_name};
  for (const auto& [name, seconds] : before.by_name) out.by_name[name] -= seconds;
  return out;
}

CpuShares cpu_shares() {
  CpuShares out;
  out.bench = seconds_of(CLOCK_THREAD_CPUTIME_ID);
  out.pipeline = seconds_of(CLOCK_PROCESS_CPUTIME_ID) - out.bench;
  const pid_t self = ::gettid();
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (tid == self) continue;
    out.by_name[thread_name(task.path())] += seconds_of(thread_clock(tid));
  }
  return out;
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace pipeline_load
