#include "bench/pipeline/cpu_time.hpp"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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

// The minor faults field of a task's stat line; its name, in parentheses, may
// hold spaces, so the fields are counted after the last ')'.
std::uint64_t thread_faults(const std::filesystem::path& task) {
  std::ifstream in(task / "stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::string field;
  constexpr int kMinorFaults = 8;  // state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt
  for (int i = 0; i < kMinorFaults; ++i) fields >> field;
  return std::strtoull(field.c_str(), nullptr, 10);
}

std::uint64_t minor_faults(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<std::uint64_t>(usage.ru_minflt);
}

}  // namespace

CpuShares CpuShares::operator-(const CpuShares& before) const {
  CpuShares out{pipeline - before.pipeline, bench - before.bench, by_name, pipeline_faults - before.pipeline_faults,
                faults_by_name};
  for (const auto& [name, seconds] : before.by_name) out.by_name[name] -= seconds;
  // A thread of that name that ended meanwhile took its faults with it.
  for (const auto& [name, faults] : before.faults_by_name) {
    auto& now = out.faults_by_name[name];
    now = now > faults ? now - faults : 0;
  }
  return out;
}

CpuShares cpu_shares() {
  CpuShares out;
  out.bench = seconds_of(CLOCK_THREAD_CPUTIME_ID);
  out.pipeline = seconds_of(CLOCK_PROCESS_CPUTIME_ID) - out.bench;
  out.pipeline_faults = minor_faults(RUSAGE_SELF) - minor_faults(RUSAGE_THREAD);
  const pid_t self = ::gettid();
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (tid == self) continue;
    const std::string name = thread_name(task.path());
    out.by_name[name] += seconds_of(thread_clock(tid));
    out.faults_by_name[name] += thread_faults(task.path());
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
