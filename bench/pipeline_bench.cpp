// Board to disk without loss: the real worker set in this process and a sender
// process streaming self-checking events (64 B, 1 KiB, 64 KiB) over loopback UDP
// in 1456-byte datagrams, the rate stepped up until the first loss; the chunk
// files are read back and every sent event must be there, whole and once. One
// point at 118 MB/s (a 1 Gb/s link's payload) runs with this process pinned to 2
// CPUs. A few seconds per point.
//
// Before the points, the CPU time of the idle set over 5 s (`--idle 0` leaves it out).
// A point's CPU figure counts the pipeline's threads only; the bench's own thread
// and the sender process are printed beside it.
//
// Each event size's points follow the sender's own ceiling for it; last come 1 KiB events in
// 8 KiB datagrams (`--large-datagram-rates ""` leaves them out).
//
//   pipeline_bench [--seconds S] [--sizes 64,1024] [--rates 50,118,200] [--pinned 0] [--idle 5]
//                  [--datagram 1456] [--large-datagram-rates 400,800]     (--help: what each means)
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/pipeline/bench_options.hpp"
#include "bench/pipeline/load_point.hpp"

namespace {

using pipeline_load::PointPlan;
using pipeline_load::PointResult;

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

// The pipeline's own threads make the figure; the bench's own thread (drain
// polling) and the sender stand beside it, never in it.
void print_cpu(const std::string& name, const PointResult& r) {
  const double gb = r.sent_bytes / 1e9;
  fmt::print("BENCH {}-cpu {:.2f} s/GB\n", name, r.server_cpu_seconds / gb);
  fmt::print("BENCH {}-bench-own-cpu {:.2f} s/GB\n", name, r.bench_cpu_seconds / gb);
  fmt::print("BENCH {}-sender-cpu {:.2f} s/GB\n", name, r.sender_cpu_seconds / gb);
  fmt::print("# {}: pipeline threads {:.2f} CPU-s", name, r.server_cpu_seconds);
  for (const auto& [thread, seconds] : r.server_cpu_by_thread) fmt::print(", {} {:.2f}", thread, seconds);
  fmt::print("; bench's own thread {:.2f}; sender {:.2f}\n", r.bench_cpu_seconds, r.sender_cpu_seconds);
  // Pages the allocator had given back to the kernel come back as faults, each
  // costly on a virtual machine: a point whose faults grew spent its time there.
  fmt::print("# {}: page faults of the pipeline threads {} ({:.0f} a MB)", name, r.server_page_faults,
             static_cast<double>(r.server_page_faults) / (r.sent_bytes / 1e6));
  for (const auto& [thread, faults] : r.server_faults_by_thread) fmt::print(", {} {}", thread, faults);
  fmt::print("\n");
}

void print(const std::string& name, const PointResult& r) {
  if (!r.error.empty()) {
    fmt::print("# {}: {}\n", name, r.error);
    return;
  }
  const auto& v = r.verdict;
  fmt::print("BENCH {}-loss {:.4f} %\n", name, v.loss_percent());
  fmt::print("BENCH {}-stored {:.0f} events/s\n", name, r.stored_events_per_second);
  fmt::print("BENCH {}-peak-raw-queue {} chunks\n", name, r.peak_raw_depth);
  fmt::print("BENCH {}-peak-event-queue {} batches\n", name, r.peak_events_depth);
  if (r.sent_bytes > 0) print_cpu(name, r);
  fmt::print("BENCH {}-peak-rss {:.1f} MB\n", name, static_cast<double>(r.peak_rss_bytes) / 1e6);
  // What the figures rest on: the rate the sender reached, and where events went missing.
  fmt::print("# {}: sent {} stored {} intact {} missing {} corrupt {} duplicated {}; ", name, v.sent, v.stored,
             v.intact, v.missing, v.corrupt, v.duplicated);
  fmt::print("sent in {:.2f} s ({:.0f} MB/s), stored by {:.2f} s; ", r.send_seconds,
             r.send_seconds > 0 ? r.sent_bytes / r.send_seconds / 1e6 : 0.0, r.store_seconds);
  fmt::print("socket drops {}, RcvbufErrors +{}, InErrors +{}, channel drops {}{}{}\n",
             r.socket_drops ? std::to_string(*r.socket_drops) : "?", r.rcvbuf_errors, r.in_errors, r.channel_drops,
             v.read_error.empty() ? "" : "; read error: ", v.read_error);
  std::fflush(stdout);
}

std::string rate_text(double mb) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", mb);
  return text;
}

PointPlan plan_for(std::size_t event_size, std::size_t datagram, double seconds) {
  PointPlan plan;
  plan.event_size = event_size;
  plan.datagram_payload = datagram;
  plan.seconds = seconds;
  plan.sender = KESTROVA_PIPELINE_SENDER;
  return plan;
}

double print_ceiling(const std::string& prefix, const PointPlan& plan) {
  const double ceiling = pipeline_load::sender_ceiling(plan) / 1e6;
  fmt::print("BENCH {}sender-ceiling {:.0f} MB/s\n", prefix, ceiling);
  std::fflush(stdout);
  return ceiling;
}

// Steps the rate up until the first loss; the highest rate without one.
double step_rates(PointPlan plan, const std::string& prefix, const std::vector<double>& rates) {
  double max_lossless = 0;
  for (const double rate : rates) {
    plan.bytes_per_second = rate * 1e6;
    const PointResult r = run_point(plan);
    print(prefix + rate_text(rate) + "MBps", r);
    if (!lossless(r)) break;
    max_lossless = rate;
  }
  fmt::print("BENCH {}max-lossless {} MB/s\n", prefix, max_lossless);
  std::fflush(stdout);
  return max_lossless;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = pipeline_load::parse_bench_options({argv + 1, static_cast<std::size_t>(argc - 1)});
  if (!parsed) {
    fmt::print(stderr, "pipeline_bench: {}\n{}", parsed.error().text(), pipeline_load::kBenchUsage);
    return 2;
  }
  if (parsed->help) {
    fmt::print("{}", pipeline_load::kBenchUsage);
    return 0;
  }
  const pipeline_load::BenchOptions& options = *parsed;

  if (options.idle_seconds > 0) {
    const pipeline_load::IdleResult idle = pipeline_load::run_idle(options.idle_seconds);
    if (idle.error.empty())
      fmt::print("BENCH idle-cpu-{:g}s {:.4f} s\n", options.idle_seconds, idle.cpu_seconds);
    else
      fmt::print("# idle: {}\n", idle.error);
    std::fflush(stdout);
  }

  double all_sizes_max = -1;
  double lowest_ceiling = -1;
  for (const double size_value : options.sizes) {
    const auto size = static_cast<std::size_t>(size_value);
    const std::string prefix = "pipeline-" + std::to_string(size) + "B-";
    PointPlan plan = plan_for(size, options.datagram, options.seconds);
    const double ceiling = print_ceiling(prefix, plan);
    lowest_ceiling = lowest_ceiling < 0 ? ceiling : std::min(lowest_ceiling, ceiling);

    if (options.pinned) {
      plan.bytes_per_second = 118e6;
      plan.server_cpus = two_cpus();
      print(prefix + "118MBps-2cpus", run_point(plan));
      plan.server_cpus.clear();
    }

    const double max_lossless = step_rates(plan, prefix, options.rates);
    all_sizes_max = all_sizes_max < 0 ? max_lossless : std::min(all_sizes_max, max_lossless);
  }
  // The highest stepped rate that every event size took without loss, beside
  // the lowest rate the sender itself reached: a figure at the sender's ceiling
  // says nothing about the server's.
  fmt::print("BENCH pipeline-max-lossless {} MB/s\n", std::max(0.0, all_sizes_max));
  fmt::print("BENCH pipeline-sender-ceiling {:.0f} MB/s\n", std::max(0.0, lowest_ceiling));
  std::fflush(stdout);

  // Toward a 10 Gb/s board: 1 KiB events in datagrams of 8 KiB.
  if (!options.large_datagram_rates.empty()) {
    constexpr std::size_t kLargeDatagram = 8192;
    const std::string prefix = "pipeline-1024B-8KiB-datagrams-";
    PointPlan plan = plan_for(1024, kLargeDatagram, options.seconds);
    print_ceiling(prefix, plan);
    step_rates(plan, prefix, options.large_datagram_rates);
  }
  return 0;
}
