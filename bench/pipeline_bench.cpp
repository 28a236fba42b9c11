// Board to disk without loss: the real worker set in this process and a sender
// process streaming self-checking events (64 B, 1 KiB, 64 KiB) over loopback UDP
// in 1456-byte datagrams, the rate stepped up until the first loss; the chunk
// files are read back and every sent event must be there, whole and once. One
// point at 118 MB/s (a 1 Gb/s link's payload) runs with this process pinned to 2
// CPUs. A few seconds per point.
//
//   pipeline_bench [--seconds S] [--sizes 64,1024] [--rates 50,118,200] [--pinned 0]
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pipeline/load_point.hpp"

namespace {

using pipeline_load::PointResult;
using pipeline_load::PointSpec;

std::vector<double> numbers(const char* list) {
  std::vector<double> out;
  for (const char* at = list; *at != '\0';) {
    char* end = nullptr;
    const double value = std::strtod(at, &end);
    if (end == at) break;
    out.push_back(value);
    at = *end == ',' ? end + 1 : end;
  }
  return out;
}

// The first two CPUs this process may run on.
std::vector<int> two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> out;
  for (int cpu = 0; cpu < CPU_SETSIZE && out.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
  return out;
}

bool lossless(const PointResult& r) {
  return r.error.empty() && r.verdict.read_error.empty() && r.verdict.missing == 0 && r.verdict.corrupt == 0 &&
         r.verdict.duplicated == 0;
}

void print(const std::string& name, const PointResult& r) {
  if (!r.error.empty()) {
    std::printf("# %s: %s\n", name.c_str(), r.error.c_str());
    return;
  }
  const auto& v = r.verdict;
  std::printf("BENCH %s-loss %.4f %%\n", name.c_str(), v.loss_percent());
  std::printf("BENCH %s-stored %.0f events/s\n", name.c_str(), r.stored_events_per_second);
  std::printf("BENCH %s-peak-raw-queue %zu chunks\n", name.c_str(), r.peak_raw_depth);
  std::printf("BENCH %s-peak-event-queue %zu events\n", name.c_str(), r.peak_events_depth);
  if (r.sent_bytes > 0)
    std::printf("BENCH %s-cpu %.2f s/GB\n", name.c_str(), r.server_cpu_seconds / (r.sent_bytes / 1e9));
  std::printf("BENCH %s-peak-rss %.1f MB\n", name.c_str(), static_cast<double>(r.peak_rss_bytes) / 1e6);
  std::printf("# %s: sent %llu stored %llu intact %llu missing %llu corrupt %llu duplicated %llu; sent in %.2f s "
              "(%.0f MB/s), "
              "stored by %.2f s; socket drops %lld, RcvbufErrors +%llu, InErrors +%llu, channel drops %llu%s%s\n",
              name.c_str(), static_cast<unsigned long long>(v.sent), static_cast<unsigned long long>(v.stored),
              static_cast<unsigned long long>(v.intact), static_cast<unsigned long long>(v.missing),
              static_cast<unsigned long long>(v.corrupt), static_cast<unsigned long long>(v.duplicated),
              r.send_seconds, r.sent_bytes / r.send_seconds / 1e6, r.store_seconds, r.socket_drops ? static_cast<long long>(*r.socket_drops) : -1LL,
              static_cast<unsigned long long>(r.rcvbuf_errors), static_cast<unsigned long long>(r.in_errors),
              static_cast<unsigned long long>(r.channel_drops), v.read_error.empty() ? "" : "; read error: ",
              v.read_error.c_str());
  std::fflush(stdout);
}

std::string rate_text(double mb) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", mb);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  std::vector<double> sizes{64, 1024, 65536};
  std::vector<double> rates{50, 118, 200, 300, 400, 500, 700, 1000};
  bool pinned = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pinned") == 0) pinned = std::strcmp(argv[i + 1], "0") != 0;
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::strtod(argv[i + 1], nullptr);
    if (std::strcmp(argv[i], "--sizes") == 0) sizes = numbers(argv[i + 1]);
    if (std::strcmp(argv[i], "--rates") == 0) rates = numbers(argv[i + 1]);
  }

  double all_sizes_max = -1;
  for (const double size_value : sizes) {
    const auto size = static_cast<std::size_t>(size_value);
    const std::string prefix = "pipeline-" + std::to_string(size) + "B-";
    PointSpec spec;
    spec.event_size = size;
    spec.seconds = seconds;
    spec.sender = KESTROVA_PIPELINE_SENDER;

    if (pinned) {
      spec.bytes_per_second = 118e6;
      spec.server_cpus = two_cpus();
      print(prefix + "118MBps-2cpus", run_point(spec));
      spec.server_cpus.clear();
    }

    double max_lossless = 0;
    for (const double rate : rates) {
      spec.bytes_per_second = rate * 1e6;
      const PointResult r = run_point(spec);
      print(prefix + rate_text(rate) + "MBps", r);
      if (!lossless(r)) break;
      max_lossless = rate;
    }
    std::printf("BENCH %smax-lossless %g MB/s\n", prefix.c_str(), max_lossless);
    all_sizes_max = all_sizes_max < 0 ? max_lossless : std::min(all_sizes_max, max_lossless);
  }
  // The highest stepped rate that every event size took without loss.
  std::printf("BENCH pipeline-max-lossless %g MB/s\n", std::max(0.0, all_sizes_max));
  return 0;
}
